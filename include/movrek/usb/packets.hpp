// Packet records of the arm firmware protocol.
//
// Every record is packed and little-endian; its in-memory image is its wire
// payload, so records are copied to and from frames byte for byte. Each carries
// its command id as `cmd`. Requests (odd ids in 0x61xx/0x62xx) and their
// responses (the next even id) start with a 32-bit request_id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace movrek::usb {

// Firmware facts shared by the client, the virtual arm, the tools and their tests.

inline constexpr size_t kJointCount = 6;     // arm joints 0..5
inline constexpr size_t kGripperMotor = 6;   // the gripper's motor index (SetZero, MotorFeedback)
inline constexpr size_t kMotorCount = 7;     // joints and gripper
inline constexpr uint8_t kJointMask = 0x3F;  // enabled_mask bits of joints 0..5

// A joint's control mode (SetMotorControlModeRequestPacket::mode); it selects which
// joint command the joint obeys.
enum class MotorControlMode : uint8_t { MIT = 1, POSVEL = 2, VEL = 3, HYBRID = 4 };
// Their names as the tools take them (a mode request: "mode 3 posvel").
struct MotorControlModeName {
  MotorControlMode mode;
  const char* name;
};
inline constexpr MotorControlModeName kMotorControlModeNames[] = {{MotorControlMode::MIT, "mit"},
                                                                  {MotorControlMode::POSVEL, "posvel"},
                                                                  {MotorControlMode::VEL, "vel"},
                                                                  {MotorControlMode::HYBRID, "hybrid"}};
// The mode a name names, or nullopt: the one parser of these names (the bridge, the module).
constexpr std::optional<MotorControlMode> motorControlModeNamed(std::string_view name) {
  for (const auto& named : kMotorControlModeNames)
    if (name == named.name) return named.mode;
  return std::nullopt;
}

// control_mode of JointCommandPacket and GripperCommandPacket: bits 0-1 the control
// type, bit 2 gravity compensation (arm joints only).
inline constexpr uint8_t kControlTypeMask = 0x03;
inline constexpr uint8_t kControlHold = 0x00;
inline constexpr uint8_t kControlMit = 0x01;
inline constexpr uint8_t kControlTorque = 0x03;
inline constexpr uint8_t kGravityCompensation = 0x04;

// The mode byte of ArmStatus.
enum class FirmwareMode : uint8_t { Idle = 0, Session = 1, Homing = 2, EmergencyStop = 3 };
// Their names as the tools print them, indexed by the mode byte.
inline constexpr const char* kFirmwareModeNames[] = {"idle", "session", "homing", "emergency stop"};
// A mode byte's name; one the firmware has none for is "unknown (N)", in every tool alike.
inline std::string firmwareModeName(uint8_t mode) {
  if (mode < std::size(kFirmwareModeNames)) return kFirmwareModeNames[mode];
  return "unknown (" + std::to_string(mode) + ")";
}

// Status byte of responses: 0 is success.
inline constexpr uint8_t kStatusOk = 0;
inline constexpr uint8_t kStatusBadJoint = 1;        // joint or motor index out of range
inline constexpr uint8_t kStatusBadMode = 2;         // control mode outside 1..4
inline constexpr uint8_t kStatusMotorsDisabled = 3;  // refused after an emergency stop

// Driver state code of a MotorFeedback record (flags bits 3-6).
inline constexpr uint8_t kDriverNormal = 0;
inline constexpr uint8_t kDriverStopped = 1;  // stopped by an emergency stop

// Command families, by the id's high byte: telemetry (0x60xx); requests and their responses
// (0x61xx and 0x62xx, a request's id odd and its response's the next even one), both starting
// with the request_id; streaming commands (0x63xx), never answered.
inline constexpr bool is_telemetry_command(uint16_t cmd) {
  return (cmd & 0xFF00) == 0x6000;
}
inline constexpr bool in_request_family(uint16_t cmd) {
  const uint16_t family = cmd & 0xFF00;
  return family == 0x6100 || family == 0x6200;
}
inline constexpr bool is_request_command(uint16_t cmd) {
  return (cmd & 1) != 0 && in_request_family(cmd);
}
inline constexpr bool is_streaming_command(uint16_t cmd) {
  return (cmd & 0xFF00) == 0x6300;
}

#pragma pack(push, 1)

struct AckPacket {
  static constexpr uint16_t cmd = 0x6FF0;
  uint32_t request_id;
  uint16_t cmd_id;
  uint8_t status;
};

// Requests whose tail is fixed by the firmware and never built by this client.
struct SetMitLimitRequestPacket {
  static constexpr uint16_t cmd = 0x6103;
  uint32_t request_id;
  uint8_t params[9];
};

struct SetMotorStateRequestPacket {
  static constexpr uint16_t cmd = 0x6105;
  uint32_t request_id;
  uint8_t params[2];
};

struct SetSafetyRequestPacket {
  static constexpr uint16_t cmd = 0x6207;
  uint32_t request_id;
  uint8_t params[8];
};

struct SetMotorControlModeRequestPacket {
  static constexpr uint16_t cmd = 0x6215;
  uint32_t request_id;
  uint8_t joint_id;
  uint8_t mode;
};

struct SetZeroRequestPacket {
  static constexpr uint16_t cmd = 0x6107;
  uint32_t request_id;
  uint8_t joint_id;  // 0..5 arm joint, 6 gripper
};

// The five-byte requests whose last byte is a parameter (0 when built here).
template <uint16_t Cmd>
struct ParamRequestPacket {
  static constexpr uint16_t cmd = Cmd;
  uint32_t request_id;
  uint8_t param;
};

// Responses that report a status byte: 0 is success.
template <uint16_t Cmd>
struct StatusResponsePacket {
  static constexpr uint16_t cmd = Cmd;
  uint32_t request_id;
  uint8_t status;
};

using SetMitLimitResponsePacket = StatusResponsePacket<0x6104>;
using SetMotorStateResponsePacket = StatusResponsePacket<0x6106>;
using SetMotorControlModeResponsePacket = StatusResponsePacket<0x6216>;
using SetZeroResponsePacket = StatusResponsePacket<0x6108>;
using ClearErrorRequestPacket = ParamRequestPacket<0x6109>;
using ClearErrorResponsePacket = StatusResponsePacket<0x610A>;
using HomeAllRequestPacket = ParamRequestPacket<0x6201>;
using HomeAllResponsePacket = StatusResponsePacket<0x6202>;
using RunCalibrationRequestPacket = ParamRequestPacket<0x6203>;
using RunCalibrationResponsePacket = StatusResponsePacket<0x6204>;
using ClearFaultsRequestPacket = ParamRequestPacket<0x6205>;
using ClearFaultsResponsePacket = StatusResponsePacket<0x6206>;
using SetSafetyResponsePacket = StatusResponsePacket<0x6208>;
using SdkClientConnectedRequestPacket = ParamRequestPacket<0x6209>;
using SdkClientConnectedResponsePacket = StatusResponsePacket<0x620A>;
using SdkClientDisconnectedRequestPacket = ParamRequestPacket<0x620B>;
using SdkClientDisconnectedResponsePacket = StatusResponsePacket<0x620C>;
using HomeDoneRequestPacket = ParamRequestPacket<0x620D>;
using HomeDoneResponsePacket = StatusResponsePacket<0x620E>;
using UsbSessionStartRequestPacket = ParamRequestPacket<0x620F>;
using UsbSessionStartResponsePacket = StatusResponsePacket<0x6210>;
using UsbSessionStopRequestPacket = ParamRequestPacket<0x6211>;
using UsbSessionStopResponsePacket = StatusResponsePacket<0x6212>;
using GetMotorFeedbackRequestPacket = ParamRequestPacket<0x6213>;

struct MotorFeedback {
  uint8_t flags;  // bits 0-2 joint id, bits 3-6 driver state code, bit 7 enabled
  float position_rad;
  float speed_rad_s;
  float torque_nm;
  float temp_c;

  constexpr uint8_t joint_id() const { return flags & 0x07; }
  constexpr uint8_t device_status() const { return (flags >> 3) & 0x0F; }
  constexpr bool enabled() const { return (flags & 0x80) != 0; }
};

struct MotorFeedbackArray {
  static constexpr uint16_t cmd = 0x6002;
  MotorFeedback motors[7];
};

struct GetMotorFeedbackResponsePacket {
  static constexpr uint16_t cmd = 0x6214;
  uint32_t request_id;
  MotorFeedbackArray feedback;
};

struct GripperStatus {
  static constexpr uint16_t cmd = 0x6003;
  float q;
  float dq;
  float tau;
  float temp_c;
  uint8_t enabled;
  uint8_t reserved[3];
};

struct ArmStatus {
  static constexpr uint16_t cmd = 0x6001;
  uint8_t mode;
  uint8_t reserved0[3];
  uint32_t seq;
  uint64_t timestamp_us;
  float q[6];
  float dq[6];
  float tau[6];
  uint8_t reserved1[12];
  GripperStatus gripper;
};

// MIT command. control_mode: bits 0-1 type (0 hold, 1 MIT, 3 torque), bit 2 gravity compensation.
struct JointCommandPacket {
  static constexpr uint16_t cmd = 0x6301;
  float q[6];
  float dq[6];
  float tau[6];  // feed-forward, on top of the firmware's gravity compensation
  float kp[6];
  float kd[6];
  uint32_t dt_us;
  uint16_t seq;
  uint8_t control_mode;
};

struct EmergencyStopPacket {
  static constexpr uint16_t cmd = 0x6303;
  uint8_t reason;
};

struct GripperCommandPacket {
  static constexpr uint16_t cmd = 0x6305;
  float q;
  float dq;
  float tau;
  float kp;
  float kd;
  uint32_t dt_us;
  uint16_t seq;
  uint8_t control_mode;
};

// Position/velocity, velocity and hybrid commands end with enabled_mask, then seq.
// Motors must already be in the matching control mode.
struct JointPosVelCommandPacket {
  static constexpr uint16_t cmd = 0x6306;
  float q[6];
  float dq[6];
  uint8_t enabled_mask;  // bit i selects joint i; bits 6 and 7 are 0
  uint16_t seq;
};

struct JointVelocityCommandPacket {
  static constexpr uint16_t cmd = 0x6307;
  float dq[6];
  uint8_t enabled_mask;
  uint16_t seq;
};

struct JointHybridCommandPacket {
  static constexpr uint16_t cmd = 0x6308;
  float q[6];                   // rad
  float dq_limit[6];            // rad/s, 0..100
  float current_limit_norm[6];  // fraction of the maximum current, 0..1
  uint8_t enabled_mask;
  uint16_t seq;
};

#pragma pack(pop)

template <class... Ts>
struct TypeList {};

// The packets in catalogue order (counted and sized below); the protocol stack derives its ids and
// sizes from this list.
using CataloguePackets = TypeList<
    AckPacket, SetMitLimitRequestPacket, SetMitLimitResponsePacket, SetMotorStateRequestPacket,
    SetMotorStateResponsePacket, SetMotorControlModeRequestPacket, SetMotorControlModeResponsePacket,
    SetZeroRequestPacket, SetZeroResponsePacket, ClearErrorRequestPacket, ClearErrorResponsePacket,
    HomeAllRequestPacket, HomeAllResponsePacket, RunCalibrationRequestPacket, RunCalibrationResponsePacket,
    ClearFaultsRequestPacket, ClearFaultsResponsePacket, SetSafetyRequestPacket, SetSafetyResponsePacket,
    SdkClientConnectedRequestPacket, SdkClientConnectedResponsePacket, SdkClientDisconnectedRequestPacket,
    SdkClientDisconnectedResponsePacket, HomeDoneRequestPacket, HomeDoneResponsePacket,
    UsbSessionStartRequestPacket, UsbSessionStartResponsePacket, UsbSessionStopRequestPacket,
    UsbSessionStopResponsePacket, GetMotorFeedbackRequestPacket, GetMotorFeedbackResponsePacket,
    JointCommandPacket, EmergencyStopPacket, GripperCommandPacket, JointPosVelCommandPacket,
    JointVelocityCommandPacket, JointHybridCommandPacket, ArmStatus, MotorFeedbackArray, GripperStatus>;

namespace detail {
template <class P>
constexpr bool is_wire_record = std::is_trivially_copyable_v<P>&& std::is_standard_layout_v<P>;

template <class... Ps>
constexpr bool all_wire_records(TypeList<Ps...>) {
  return (is_wire_record<Ps> && ...);
}
template <class... Ps>
constexpr size_t total_size(TypeList<Ps...>) {
  return (sizeof(Ps) + ...);
}
template <class... Ps>
constexpr size_t count(TypeList<Ps...>) {
  return sizeof...(Ps);
}
}  // namespace detail

static_assert(detail::all_wire_records(CataloguePackets{}));
static_assert(detail::count(CataloguePackets{}) == 40);
static_assert(detail::total_size(CataloguePackets{}) == 859);

static_assert(sizeof(AckPacket) == 7);
static_assert(sizeof(SetMitLimitRequestPacket) == 13);
static_assert(sizeof(SetMotorStateRequestPacket) == 6);
static_assert(sizeof(SetSafetyRequestPacket) == 12);
static_assert(sizeof(SetMotorControlModeRequestPacket) == 6);
static_assert(sizeof(SetZeroRequestPacket) == 5);
static_assert(sizeof(HomeAllRequestPacket) == 5);
static_assert(sizeof(HomeAllResponsePacket) == 5);
static_assert(sizeof(MotorFeedback) == 17);
static_assert(sizeof(MotorFeedbackArray) == 119);
static_assert(sizeof(GetMotorFeedbackResponsePacket) == 123);
static_assert(sizeof(GripperStatus) == 20);
static_assert(sizeof(ArmStatus) == 120);
static_assert(sizeof(JointCommandPacket) == 127);
static_assert(sizeof(EmergencyStopPacket) == 1);
static_assert(sizeof(GripperCommandPacket) == 27);
static_assert(sizeof(JointPosVelCommandPacket) == 51);
static_assert(sizeof(JointVelocityCommandPacket) == 27);
static_assert(sizeof(JointHybridCommandPacket) == 75);

static_assert(offsetof(AckPacket, cmd_id) == 4 && offsetof(AckPacket, status) == 6);
static_assert(offsetof(SetMotorControlModeRequestPacket, joint_id) == 4);
static_assert(offsetof(SetMotorControlModeRequestPacket, mode) == 5);
static_assert(offsetof(GetMotorFeedbackResponsePacket, feedback) == 4);
static_assert(offsetof(MotorFeedback, position_rad) == 1 && offsetof(MotorFeedback, temp_c) == 13);
static_assert(offsetof(ArmStatus, seq) == 4 && offsetof(ArmStatus, timestamp_us) == 8);
static_assert(offsetof(ArmStatus, q) == 16 && offsetof(ArmStatus, dq) == 40 &&
              offsetof(ArmStatus, tau) == 64);
static_assert(offsetof(ArmStatus, gripper) == 100);
static_assert(offsetof(GripperStatus, enabled) == 16);
static_assert(offsetof(JointCommandPacket, tau) == 48 && offsetof(JointCommandPacket, kp) == 72);
static_assert(offsetof(JointCommandPacket, kd) == 96 && offsetof(JointCommandPacket, dt_us) == 120);
static_assert(offsetof(JointCommandPacket, seq) == 124 && offsetof(JointCommandPacket, control_mode) == 126);
static_assert(offsetof(GripperCommandPacket, dt_us) == 20 && offsetof(GripperCommandPacket, seq) == 24);
static_assert(offsetof(GripperCommandPacket, control_mode) == 26);
static_assert(offsetof(JointPosVelCommandPacket, enabled_mask) == 48 &&
              offsetof(JointPosVelCommandPacket, seq) == 49);
static_assert(offsetof(JointVelocityCommandPacket, enabled_mask) == 24);
static_assert(offsetof(JointVelocityCommandPacket, seq) == 25);
static_assert(offsetof(JointHybridCommandPacket, current_limit_norm) == 48);
static_assert(offsetof(JointHybridCommandPacket, enabled_mask) == 72 &&
              offsetof(JointHybridCommandPacket, seq) == 73);

}  // namespace movrek::usb

// The reliable session on a manual clock: admission, retransmission timing,
// acknowledgements, response matching and the duplicate filter.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "movrek/usb/packets.hpp"
#include "protocol/dense_map.hpp"
#include "protocol/reliable_session.hpp"
#include "protocol_test_support.hpp"

namespace movrek::usb {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ManualClock;
using Session = ReliableSession<ManualClock>;

constexpr uint16_t kRequest = HomeAllRequestPacket::cmd;
// A response counts as success only when its command equals the one registered with the request,
// so the tests pass this value unless they want a mismatch.
constexpr uint16_t kResponse = HomeAllResponsePacket::cmd;

// One transmission, first send or retransmission alike, in the order they happened. The payload is
// copied, so it stays readable after the session drops the entry; `at` counts from the last clock
// reset.
struct Sent {
  uint16_t cmd;
  Bytes payload;
  std::chrono::nanoseconds at;
};

// Calls are counted rather than flagged, so a callback that runs twice is noticed. Each error
// keeps the clock time at which it was reported.
struct Outcome {
  int ok = 0;
  Bytes ok_payload;
  std::vector<std::pair<SessionError, std::chrono::nanoseconds>> errors;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ManualClock::reset(); }

  // emplace destroys an earlier session first, so one test can start over with fresh state.
  void make(Session::Config config = {}) { session.emplace(config); }

  // Registers a home-all request with the given id; its outcome lands in outcomes[id].
  void request(uint32_t id, std::chrono::nanoseconds timeout = 500ms, uint8_t retries = 3,
               uint16_t response_cmd = kResponse) {
    const Bytes payload = testing::bytes_of(HomeAllRequestPacket{id, 0});
    // References into a std::map survive later insertions, so the callbacks may hold this one
    // while other ids are added. Registering the same id again shares the outcome.
    Outcome& outcome = outcomes[id];
    session->register_pending(
        id, kRequest, response_cmd, payload.data(), payload.size(),
        [&outcome](const uint8_t* data, size_t len) {
          ++outcome.ok;
          outcome.ok_payload.assign(data, data + len);
        },
        [&outcome](SessionError e) { outcome.errors.emplace_back(e, ManualClock::elapsed()); }, timeout,
        retries);
  }

  // One worker cycle after the receive step: admission, then poll.
  void cycle(bool enqueue_accepts = true) {
    // A refused request leaves no trace in `sent`. The refusal applies to admission only; what
    // poll() returns below is recorded regardless of it.
    session->admit([&](uint16_t cmd, const uint8_t* payload, size_t len) {
      if (enqueue_accepts) sent.push_back({cmd, Bytes(payload, payload + len), ManualClock::elapsed()});
      return enqueue_accepts;
    });
    // Polling comes after admission, so a slot freed by a failure here is not filled before the
    // next cycle.
    for (const auto& r : session->poll())
      sent.push_back({r.cmd, Bytes(r.payload, r.payload + r.len), ManualClock::elapsed()});
  }

  void respond(uint32_t id, uint16_t cmd = kResponse, uint8_t status = 0) {
    const Bytes payload = testing::bytes_of(HomeAllResponsePacket{id, status});
    session->on_response(cmd, id, payload.data(), payload.size());
  }

  // The clock moves before each cycle, so the current instant is not run again and the end instant
  // is: 400 ms in 1 ms steps gives 400 cycles, the last at exactly +400 ms. A span that is no
  // multiple of the step overshoots.
  void run_for(std::chrono::nanoseconds span, std::chrono::nanoseconds step = 1ms) {
    for (auto end = ManualClock::elapsed() + span; ManualClock::elapsed() < end;) {
      ManualClock::advance(step);
      cycle();
    }
  }

  std::vector<uint32_t> sent_ids() const {
    std::vector<uint32_t> ids;
    for (const Sent& s : sent) {
      uint32_t id;
      // The id is the first field of the request, so a payload must hold at least four bytes to be
      // listed here.
      std::memcpy(&id, s.payload.data(), 4);
      ids.push_back(id);
    }
    return ids;
  }

  // Declared before `outcomes`, the session is destroyed after it, while its callbacks still refer
  // to those entries. That works only because destruction runs no callback.
  std::optional<Session> session;
  std::map<uint32_t, Outcome> outcomes;
  std::vector<Sent> sent;
};

TEST_F(SessionTest, AdmitsOneRequestAtATime) {
  make();
  request(1);
  request(2);
  cycle();
  EXPECT_EQ(sent_ids(), std::vector<uint32_t>{1});
  // Nothing has been answered, so the second cycle must leave request 2 waiting.
  cycle();
  EXPECT_EQ(sent_ids(), std::vector<uint32_t>{1});
  EXPECT_EQ(session->in_flight(), 1u);

  respond(1);
  cycle();
  EXPECT_EQ(sent_ids(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(outcomes[1].ok, 1);
}

TEST_F(SessionTest, NextRequestGoesOutInTheCycleAfterAFailure) {
  make();
  // With no retries the first missed deadline, at 500 ms, is already the failure.
  request(1, 500ms, 0);
  request(2, 500ms, 0);
  cycle();
  ManualClock::advance(500ms);
  cycle();  // admission finds 1 still in flight; poll then fails it
  EXPECT_EQ(outcomes[1].errors.size(), 1u);
  EXPECT_EQ(sent_ids(), std::vector<uint32_t>{1});
  cycle();
  EXPECT_EQ(sent_ids(), (std::vector<uint32_t>{1, 2}));
}

// The last transmission gets a full time-out too, so failure comes at timeout x (retries + 1): 500
// ms with 3 retries sends at 0, 500, 1000 and 1500 ms and fails at 2000 ms.
TEST_F(SessionTest, SilentFirmwareTimingTable) {
  struct Case {
    std::chrono::milliseconds timeout;
    uint8_t retries;
    std::vector<std::chrono::milliseconds> transmissions;
    std::chrono::milliseconds failure;
  };
  const Case cases[] = {
      {500ms, 3, {0ms, 500ms, 1000ms, 1500ms}, 2000ms},
      {500ms, 0, {0ms}, 500ms},
      {100ms, 1, {0ms, 100ms}, 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.timeout.count() << " ms x " << int(c.retries));
    ManualClock::reset();
    sent.clear();
    // The previous round's callbacks now refer to erased entries, so make() has to replace that
    // session before anything is polled.
    outcomes.clear();
    make();
    request(9, c.timeout, c.retries);
    // The first send happens at 0 ms; run_for() alone would start at 1 ms and shift the whole
    // table.
    cycle();
    // The extra 100 ms would reveal a further send or a second error after the failure.
    run_for(c.failure + 100ms);

    std::vector<std::chrono::milliseconds> at;
    for (const Sent& s : sent) {
      at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(s.at));
      EXPECT_EQ(s.payload, sent.front().payload) << "every transmission carries the same request";
    }
    EXPECT_EQ(at, c.transmissions);
    ASSERT_EQ(outcomes[9].errors.size(), 1u);
    EXPECT_EQ(outcomes[9].errors[0].first, SessionError::Timeout);
    EXPECT_EQ(outcomes[9].errors[0].second, c.failure);
    EXPECT_EQ(outcomes[9].ok, 0);
    EXPECT_EQ(session->pending_count(), 0u);
    EXPECT_EQ(session->in_flight(), 0u);
  }
}

TEST_F(SessionTest, AcknowledgementPostponesTheDeadline) {
  make();
  request(1);
  cycle();
  run_for(400ms);
  // At 400 ms the deadline moves from 500 to 900 ms, a full time-out after the acknowledgement.
  // The next run stops at 899 ms, one step short of it.
  session->acknowledge(1);
  run_for(499ms);
  EXPECT_EQ(sent.size(), 1u) << "no retransmission before 900 ms";
  run_for(1ms);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].at, 900ms);

  // The retry count is unchanged: three retransmissions in all, failure 1.5 s later.
  run_for(2s);
  // Sends at 0, 900, 1400 and 1900 ms; the last one expires at 2400 ms.
  EXPECT_EQ(sent.size(), 4u);
  ASSERT_EQ(outcomes[1].errors.size(), 1u);
  EXPECT_EQ(outcomes[1].errors[0].second, 2400ms);
}

// A time-out too long to add to the clock holds the deadline at the clock's last instant
// instead of overflowing into the past (which would retransmit at once).
TEST_F(SessionTest, LongestTimeOutNeverExpires) {
  make();
  request(1, std::chrono::nanoseconds::max());
  cycle();
  run_for(10ms);
  // The first deadline, 0 plus the maximum, just fits the clock. Counting from 10 ms is what would
  // overflow.
  session->acknowledge(1);
  ManualClock::advance(24h * 365);
  cycle();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(outcomes[1].errors.empty());
  respond(1);
  EXPECT_EQ(outcomes[1].ok, 1);
}

TEST_F(SessionTest, AcknowledgementOfUnknownOrUnsentIdChangesNothing) {
  make();
  request(1);
  request(2);
  cycle();
  run_for(400ms);
  session->acknowledge(77);
  session->acknowledge(2);  // registered, not yet sent
  // Reaches 500 ms, the original deadline of request 1, which neither acknowledgement may have
  // moved.
  run_for(100ms);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].at, 500ms);
  EXPECT_EQ(sent_ids(), (std::vector<uint32_t>{1, 1}));
}

TEST_F(SessionTest, DuplicateResponseCallsOnOkOnce) {
  make();
  request(1);
  cycle();
  respond(1, kResponse, 4);
  respond(1, kResponse, 4);
  EXPECT_EQ(outcomes[1].ok, 1);
  // The callback gets the whole payload, the four id bytes first and then the status.
  EXPECT_EQ(outcomes[1].ok_payload, (Bytes{1, 0, 0, 0, 4}));
  EXPECT_EQ(session->in_flight(), 0u);
}

// A repeat is screened for exactly the last 64 distinct responses, even when a
// new entry with that id is pending.
TEST_F(SessionTest, ResponseWindowHoldsSixtyFourKeys) {
  make();
  // No request is pending yet, but the response still enters the window.
  respond(1);
  request(1);
  // Ids 100 to 162 are 63 responses, which with id 1 fill the window. The screened repeat must not
  // renew its place, or 163 would push out 100 instead of 1.
  for (uint32_t other = 100; other < 163; ++other) respond(other);
  respond(1);
  EXPECT_EQ(outcomes[1].ok, 0) << "63 other responses later the repeat is still screened";
  respond(163);
  respond(1);
  EXPECT_EQ(outcomes[1].ok, 1) << "after 64 other responses it passes again";
}

TEST_F(SessionTest, WrongResponseCommandFinishesSilently) {
  make();
  request(1);
  request(2);
  cycle();
  respond(1, ClearFaultsResponsePacket::cmd);
  EXPECT_EQ(outcomes[1].ok, 0);
  EXPECT_TRUE(outcomes[1].errors.empty());
  // Only request 2 is left: the mismatched response removed request 1 without calling either
  // callback.
  EXPECT_EQ(session->pending_count(), 1u);
  cycle();
  EXPECT_EQ(sent_ids(), (std::vector<uint32_t>{1, 2})) << "the in-flight slot was released";
  // Request 1 would have failed at 2 s at the latest. Request 2 stays unanswered and fails on its
  // own in this span.
  run_for(3s);
  EXPECT_TRUE(outcomes[1].errors.empty()) << "a finished request never fails later";
}

TEST_F(SessionTest, ResponseToAWaitingRequestFinishesIt) {
  make();
  request(1);
  request(2);
  cycle();
  respond(2);
  EXPECT_EQ(outcomes[2].ok, 1);
  // Frees the only slot; otherwise request 2 could stay unsent merely because request 1 blocks it.
  respond(1);
  cycle();
  EXPECT_EQ(sent_ids(), std::vector<uint32_t>{1}) << "the answered id is skipped at admission";
  EXPECT_EQ(session->waiting_count(), 0u);
  EXPECT_EQ(session->in_flight(), 0u);
}

TEST_F(SessionTest, ReRegistrationReplacesTheEntry) {
  make();
  // Both callbacks hold a copy, so the count returns to 1 only when the session has let go of
  // both.
  auto first_callbacks = std::make_shared<int>(0);
  bool first_called = false;
  // The payload is a temporary that dies with this statement, so the next cycle can send it only
  // from the session's own copy.
  session->register_pending(
      5, kRequest, kResponse, Bytes{5, 0, 0, 0, 0}.data(), 5,
      [&, keep = first_callbacks](const uint8_t*, size_t) { first_called = true; },
      [&, keep = first_callbacks](SessionError) { first_called = true; }, 500ms, 3);
  cycle();
  ASSERT_EQ(session->in_flight(), 1u);

  request(5);  // replaces the in-flight entry
  EXPECT_EQ(first_callbacks.use_count(), 1) << "the replaced callbacks are destroyed";
  cycle();
  cycle();
  EXPECT_EQ(sent_ids(), (std::vector<uint32_t>{5, 5})) << "the replacement goes out once";
  respond(5);
  EXPECT_FALSE(first_called);
  EXPECT_EQ(outcomes[5].ok, 1);

  // Had the replaced entry kept its in-flight slot, the next request would never go out.
  request(6);
  cycle();
  EXPECT_EQ(sent_ids(), (std::vector<uint32_t>{5, 5, 6}));
}

// The id is queued twice for admission; the entry must still go out only once.
TEST_F(SessionTest, ReRegistrationOfAWaitingIdIsSentOnce) {
  // With a limit of one, the full slot would hide a second send of the same id.
  make({.max_in_flight = 2});
  request(2);
  request(2);
  cycle();
  EXPECT_EQ(sent_ids(), std::vector<uint32_t>{2});
  EXPECT_EQ(session->in_flight(), 1u);
  respond(2);
  EXPECT_EQ(session->in_flight(), 0u);
}

// A refused first send still takes the slot and starts the time-out at 0 ms, so poll() offers the
// request again at 500 ms. No request is lost to a full queue while retries remain.
TEST_F(SessionTest, RefusedEnqueueComesBackAsRetransmission) {
  make();
  request(1);
  cycle(false);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(session->in_flight(), 1u);
  run_for(500ms);
  EXPECT_EQ(sent_ids(), std::vector<uint32_t>{1});
  EXPECT_EQ(sent[0].at, 500ms);
}

TEST_F(SessionTest, DestructionCallsNoCallback) {
  make();
  request(1);
  request(2);
  cycle();
  // One request is in flight and the other still waiting, so both states are torn down.
  session.reset();
  EXPECT_EQ(outcomes[1].ok + outcomes[2].ok, 0);
  EXPECT_TRUE(outcomes[1].errors.empty() && outcomes[2].errors.empty());
}

// Failure callbacks run after the scan; one that registers many new requests
// must not disturb the retransmission payloads poll() is about to return.
TEST_F(SessionTest, FailureCallbackMayRegisterNewRequests) {
  // All three requests must be in flight together, so that a single poll() finds two failures and
  // one retransmission.
  make({.max_in_flight = 4});
  request(1, 500ms, 0);
  request(2, 500ms, 3);
  const Bytes big(200, 0x5C);
  session->register_pending(
      3, kRequest, kResponse, Bytes{3, 0, 0, 0, 0}.data(), 5, nullptr,
      [&](SessionError) {
        for (uint32_t id = 1000; id < 1100; ++id)
          session->register_pending(id, kRequest, kResponse, big.data(), big.size(), nullptr, nullptr, 1s, 0);
      },
      500ms, 0);
  cycle();
  ManualClock::advance(500ms);
  // Called directly rather than through cycle(), so the returned payload pointers are read after
  // the failure callbacks have added their hundred entries.
  const auto due = session->poll();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].request_id, 2u);
  EXPECT_EQ(Bytes(due[0].payload, due[0].payload + due[0].len),
            testing::bytes_of(HomeAllRequestPacket{2, 0}));
  EXPECT_EQ(outcomes[1].errors.size(), 1u);
  // The hundred new requests plus request 2; requests 1 and 3 have failed and are gone.
  EXPECT_EQ(session->pending_count(), 101u);
}

TEST_F(SessionTest, SuccessCallbackMayRegisterTheNextRequest) {
  make();
  request(1);
  // Request 3 is registered while the response to 2 is still being handled, and the slot of 2 must
  // be free by the following cycle.
  session->register_pending(
      2, kRequest, kResponse, Bytes{2, 0, 0, 0, 0}.data(), 5, [&](const uint8_t*, size_t) { request(3); },
      nullptr, 500ms, 3);
  cycle();
  respond(1);
  cycle();
  respond(2);
  cycle();
  EXPECT_EQ(sent_ids(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(SessionTest, LongPayloadIsCutTo256Bytes) {
  make();
  const Bytes payload = testing::pattern(300);
  session->register_pending(1, kRequest, kResponse, payload.data(), payload.size(), nullptr, nullptr, 1s, 0);
  cycle();
  ASSERT_EQ(sent.size(), 1u);
  // The front is kept and the last 44 bytes are dropped without an error.
  EXPECT_EQ(sent[0].payload, Bytes(payload.begin(), payload.begin() + 256));
}

TEST_F(SessionTest, ZeroInFlightLimitIsRaisedToOne) {
  make({.max_in_flight = 0});
  // A limit of zero would never admit anything.
  EXPECT_EQ(session->config().max_in_flight, 1u);
  request(1);
  cycle();
  EXPECT_EQ(sent.size(), 1u);
}

TEST(RequestIds, NeverHandsOutZero) {
  Session session({});
  EXPECT_EQ(session.take_request_id(), 1u);
  EXPECT_EQ(session.take_request_id(), 2u);
  // The counter yields the seed itself, then the largest value, then wraps past 0 to 1. Seeding
  // with 0 gives 1 as well.
  session.seed_request_ids(UINT32_MAX - 1);
  EXPECT_EQ(session.take_request_id(), UINT32_MAX - 1);
  EXPECT_EQ(session.take_request_id(), UINT32_MAX);
  EXPECT_EQ(session.take_request_id(), 1u);
  session.seed_request_ids(0);
  EXPECT_EQ(session.take_request_id(), 1u);
}

// Erasing moves only the last entry; every other value stays where it was.
TEST(DenseMap, EraseMovesOnlyTheLastEntry) {
  DenseMap<uint32_t, int> map;
  for (uint32_t k = 1; k <= 5; ++k) map.insert_or_assign(k * 10, int(k));
  int* kept = map.find(20);
  map.erase(30);
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.find(20), kept);
  // Keys 10 to 50 sit at positions 0 to 4; erasing 30 empties position 2, and the last key, 50,
  // fills it.
  EXPECT_EQ(map.key_at(2), 50u);
  EXPECT_EQ(map.find(30), nullptr);
  for (uint32_t k = 100; k < 200; ++k) map.insert_or_assign(k, 0);
  EXPECT_EQ(map.find(20), kept) << "growing does not move existing values";
  // Assigning to a present key overwrites the value in place, so the old pointer sees it.
  map.insert_or_assign(20, 7);
  EXPECT_EQ(*kept, 7);
  EXPECT_FALSE(map.erase(30));
  // 199 is the last entry, so nothing moves. That leaves 198 last, and erasing 10 brings it to
  // position 0.
  map.erase(199);
  map.erase(10);
  EXPECT_EQ(map.key_at(0), 198u);
}

}  // namespace
}  // namespace movrek::usb

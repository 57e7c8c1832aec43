// The sections of arm_bench, each printing its table.
#pragma once

namespace movrek::bench {

void print_latencies();
void print_caller_costs();
void print_idle_costs();
void print_sim_idle();
void print_stream_costs();
void print_emergency_stop();
void print_scaling();

}  // namespace movrek::bench

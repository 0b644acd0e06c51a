// Random filling of protobuf messages through libprotobuf's own reflection,
// for differential tests against the library's codec and writers.
#pragma once

#include <random>

#include <google/protobuf/message.h>

namespace nimbal::testing {

struct RandomFillOptions {
  bool negative_zero = false;  // floats may come out as -0.0
  int max_repeated = 4;
  int max_depth = 5;
  double present_probability = 0.6;  // sub-messages and non-default scalars
  bool declared_enums_only = false;  // enumeration fields hold declared numbers only
};

void fill_random(google::protobuf::Message& msg, std::mt19937_64& rng, const RandomFillOptions& options = {});

}  // namespace nimbal::testing

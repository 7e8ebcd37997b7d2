// The fan-out destination: one Destination that stands for several.
#pragma once

#include <memory>
#include <vector>

#include "proto/proto.h"

namespace ostrel::stg {

// A fan-out over dests, in order; it owns and closes them.
std::unique_ptr<proto::Destination> NewMulti(std::vector<std::unique_ptr<proto::Destination>> dests);

}  // namespace ostrel::stg

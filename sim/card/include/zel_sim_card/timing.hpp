#pragma once
// The V217 exchange cycle model as the simulated card applies it: the route
// displacement between two physical tiles, the send direction that reaches a
// receiver, and the cycle offset from a sender's send word to the moment it
// passes the receiver's incoming mux (minus one). The card derives these itself
// so that it judges the host's exchange rows independently of the host's own
// encoder.

#include <cstdint>

namespace zel_sim_card {

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

}  // namespace zel_sim_card

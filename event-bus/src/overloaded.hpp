#pragma once
//! One visitor from several lambdas, for `std::visit` over the event kinds.

namespace morvaine::event_bus {

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace morvaine::event_bus

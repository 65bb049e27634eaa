/*
 * Turns one engine event into a single line for failure messages and traces. std::visit hands the
 * held alternative to a generic lambda, which picks the format at compile time by exact type.
 * Texts carried by an event, such as a reason, go in unchanged, so a line break inside one would
 * split the line.
 */
#include "support/engine_events.h"

#include <fmt/format.h>

#include <type_traits>

namespace quorvel::testing {

namespace engine = sync::engine;

std::string event_line(const engine::EngineEvent& event) {
  namespace ev = engine::event;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::ImagesRenumbered>) {
          return fmt::format("ImagesRenumbered({} rows, corrected {})", e.renumbered.size(),
                             e.content_corrected);
        } else if constexpr (std::is_same_v<E, ev::SpaceChanged>) {
          return "SpaceChanged";
        } else if constexpr (std::is_same_v<E, ev::OriginFrozen>) {
          return fmt::format("OriginFrozen({}, {})", e.origin, e.reason);
        } else if constexpr (std::is_same_v<E, ev::OriginStalled>) {
          return fmt::format("OriginStalled({}, {})", e.origin, e.reason);
        } else if constexpr (std::is_same_v<E, ev::OpQuarantined>) {
          return fmt::format("OpQuarantined({}, via {}, {})", e.origin, e.relay, e.reason);
        } else if constexpr (std::is_same_v<E, ev::BreakerTripped>) {
          return fmt::format("BreakerTripped({})", e.reason);
        } else if constexpr (std::is_same_v<E, ev::MessageRefused>) {
          return fmt::format("MessageRefused({}, {})", e.from, e.text);
        } else if constexpr (std::is_same_v<E, ev::ClockSkew>) {
          return fmt::format("ClockSkew({} h)", e.hours);
        } else {
          // ServeNotice is reached without a type test, so a new event type with a `text` member
          // would compile and print under this name.
          return fmt::format("ServeNotice({})", e.text);
        }
      },
      event);
}

}  // namespace quorvel::testing

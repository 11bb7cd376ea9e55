// Structured logging: events with a level, a target (a module-like name such
// as "ipu_compiler" or "ipu_runtime::siglip"), a message and ordered named
// fields, written one per line to standard output through spdlog.
//
// The filter comes from SPDLOG_LEVEL: comma-separated directives, each a level
// ("debug") or target=level ("ipu_compiler=trace"). A directive's target
// matches that target and its "::" children; the longest matching directive
// decides, a bare level applies to all other targets, and with no matching
// directive the event is dropped. Unset or unparsable: "info".
// IPU_LOG_FORMAT exactly "json" selects one JSON object per line.
//
// Events are dropped until `init_tracing` installs the process-wide set-up.
// Build costly fields only under `IPU_EVENT` (or after `enabled`), which
// evaluates them only when the event passes the filter.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ipu/support/env.hpp"

namespace ipu::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level) noexcept;  // "TRACE", "DEBUG", ...

using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

// The double nearest to the shortest decimal text of a float, so that a
// float field shows as that text (0.2f as 0.2, not 0.20000000298023224).
double float_as_written(float value) noexcept;

struct Field {
  std::string name;
  Value value;

  template <class T>
  Field(std::string_view n, T&& v) : name(n), value(to_value(std::forward<T>(v))) {}

 private:
  template <class T>
  static Value to_value(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<U>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_same_v<U, float>) {
      return float_as_written(v);
    } else if constexpr (std::is_floating_point_v<U>) {
      return static_cast<double>(v);
    } else {
      return std::string(std::forward<T>(v));
    }
  }
};

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
};

class Filter {
 public:
  // Parses the directive list; nullopt when any directive is malformed.
  static std::optional<Filter> parse(std::string_view spec);
  static Filter info();
  bool enabled(std::string_view target, Level level) const noexcept;
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;
};

enum class Format { Plain, Json };

struct SpanRecord {
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::vector<Field> fields;
  std::vector<const SpanRecord*> spans;  // outermost first
};

// One line (without the newline) for an event. `timestamp` is RFC 3339 UTC.
std::string format_event(Format format, const Event& event, std::string_view timestamp);

// The set-up a process installs: filter, format and where lines go.
struct Subscriber {
  Filter filter = Filter::info();
  Format format = Format::Plain;
  // Receives each formatted line; standard output (through spdlog) when empty.
  std::function<void(std::string_view)> sink;

  static Subscriber from_env(const EnvView& env);
};

// Installs the subscriber built from SPDLOG_LEVEL and IPU_LOG_FORMAT. A second
// call (or a call after `install`) is silently ignored.
void init_tracing(const EnvView& env = process_env());
// Installs a given subscriber; false when one is already installed.
bool install(Subscriber subscriber);

// Puts a subscriber in place of the installed one (or of none) while alive,
// and the previous set-up back when it goes: for a program, such as a test,
// that reads its own events for a while. Scopes nest and must end in the
// reverse order of their start. While one is alive, `install` and
// `init_tracing` find a subscriber installed and change nothing.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(Subscriber subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  Subscriber* installed_;
  Subscriber* previous_;
};

bool enabled(std::string_view target, Level level) noexcept;
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// A span: while alive, events on this thread name it (and its fields).
class Span {
 public:
  Span(Level level, std::string_view target, std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::unique_ptr<SpanRecord> record_;
};

}  // namespace ipu::log

// IPU_EVENT(level, target, message, {"name", value}, ...): emits when enabled;
// the field expressions are evaluated only then.
#define IPU_EVENT(level, target, message, ...)                                    \
  do {                                                                            \
    if (::ipu::log::enabled((target), (level))) {                                 \
      ::ipu::log::emit((level), (target), (message), {__VA_ARGS__});              \
    }                                                                             \
  } while (false)
#define IPU_INFO(target, message, ...) IPU_EVENT(::ipu::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_DEBUG(target, message, ...) IPU_EVENT(::ipu::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_TRACE(target, message, ...) IPU_EVENT(::ipu::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_WARN(target, message, ...) IPU_EVENT(::ipu::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)

/*
 * Structured logging. A Filter parsed from a directive list decides, per target and level, whether
 * to log. A Subscriber holding a filter, a format and a sink is published through an atomic
 * pointer. emit builds an Event from the message, its fields and the calling thread's live spans,
 * renders it as plain text or JSON and hands the line to the sink. Installed subscribers are never
 * freed: install keeps its subscriber for good, and scoped ones move to a process-lifetime retired
 * list when they end.
 */
#include "ipu/support/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "ipu/support/format.hpp"
#include "ipu/support/invariant.hpp"

namespace ipu::log {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Matching is case-insensitive, with "warning" and "err" as aliases. An unknown word gives
// nullopt, which makes Filter::parse reject the whole spec.
std::optional<Level> parse_level(std::string_view text) {
  const std::string l = lower(text);
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error" || l == "err") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

// Matches on path boundaries: directive "ipu" matches "ipu" and "ipu::exchange" but not "ipux".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Strings are quoted through debug_quoted, bools are written as words, and numbers go through fmt.
std::string render_plain_value(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return debug_quoted(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

nlohmann::json json_value(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          // JSON has no non-finite numbers: render them as text.
          if (std::isnan(x)) return "NaN";
          if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
          return x;
        } else {
          return x;
        }
      },
      v);
}

// The calling thread's stack of enabled spans that are still alive; each Event takes a copy of it.
thread_local std::vector<const SpanRecord*> t_spans;

// Read without a lock by enabled and emit; written only while g_install_mutex is held.
std::atomic<Subscriber*> g_subscriber{nullptr};
std::mutex g_install_mutex;

// The sink of a subscriber that names none: standard output through one
// spdlog logger, made on first use.
std::function<void(std::string_view)> stdout_sink() {
  // Created once. The %v pattern prints only the already formatted line, and every line is
  // flushed.
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = spdlog::stdout_logger_mt("vantor");
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return [](std::string_view line) { logger->info("{}", line); };
}

// Subscribers whose scope ended. An event begun on another thread just
// before may still read one, so they are kept for the life of the process.
std::vector<std::unique_ptr<Subscriber>>& retired_subscribers() {
  // Heap-allocated and never destroyed, so retiring a subscriber still works during static
  // destruction.
  static auto* retired = new std::vector<std::unique_ptr<Subscriber>>();
  return *retired;
}

std::string now_rfc3339() {
  const auto now = std::chrono::system_clock::now();
  // The sub-second part, in microseconds, is printed as a six-digit fraction after the gmtime
  // seconds.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)), micros);
}

}  // namespace

// Prints the float in fmt's shortest round-trip form and reads that text back as a double. For
// example, 0.1f gives 0.1 rather than 0.10000000149011612. Non-finite values skip the text step.
double float_as_written(float value) noexcept {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char text[32];
  const auto end = fmt::format_to_n(text, sizeof text - 1, "{}", value).out;
  *end = '\0';
  return std::strtod(text, nullptr);
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

// The spec is comma-separated. Each piece, trimmed, is either a bare level (a directive with an
// empty target) or target=level. "info," is accepted, but "", ",info" and "info,,debug" give
// nullopt.
std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = spec.find(',', pos);
    const std::string_view piece = trim(spec.substr(pos, comma == std::string_view::npos ? spec.npos : comma - pos));
    if (piece.empty()) {
      if (comma == std::string_view::npos && !f.directives_.empty()) break;  // trailing comma
      return std::nullopt;
    }
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(piece);
      if (!level) return std::nullopt;
      f.directives_.push_back({"", *level});
    } else {
      const std::string_view target = trim(piece.substr(0, eq));
      auto level = parse_level(trim(piece.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), *level});
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return f;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", Level::Info});
  return f;
}

// Picks the matching directive with the longest target; an empty target matches every target. With
// "info,ipu=debug", target "ipu::x" at Debug is enabled. No match or an Off level disables
// logging, and the final comparison relies on Level values rising from Trace.
bool Filter::enabled(std::string_view target, Level level) const noexcept {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    const bool matches = d.target.empty() || target_matches(d.target, target);
    // Later directives of equal specificity win, as in a list of overrides.
    if (matches && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  return best != nullptr && best->level != Level::Off && level >= best->level;
}

// JSON keys come in a fixed order: timestamp, level, fields (message first), target, and spans
// only when there are any. The replace handler substitutes invalid UTF-8 instead of throwing. A
// plain line reads "timestamp LEVEL span{k=v}: target: message k=v", with the level right-aligned
// to five characters.
std::string format_event(Format format, const Event& event, std::string_view timestamp) {
  if (format == Format::Json) {
    nlohmann::ordered_json record;
    record["timestamp"] = timestamp;
    record["level"] = level_name(event.level);
    nlohmann::ordered_json fields;
    fields["message"] = event.message;
    for (const auto& f : event.fields) fields[f.name] = json_value(f.value);
    record["fields"] = std::move(fields);
    record["target"] = event.target;
    if (!event.spans.empty()) {
      auto spans = nlohmann::ordered_json::array();
      for (const auto* s : event.spans) {
        nlohmann::ordered_json span;
        span["name"] = s->name;
        for (const auto& f : s->fields) span[f.name] = json_value(f.value);
        spans.push_back(std::move(span));
      }
      record["spans"] = std::move(spans);
    }
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string line = fmt::format("{} {:>5} ", timestamp, level_name(event.level));
  for (const auto* s : event.spans) {
    line += s->name;
    if (!s->fields.empty()) {
      line += '{';
      for (std::size_t i = 0; i < s->fields.size(); ++i) {
        if (i > 0) line += ' ';
        line += fmt::format("{}={}", s->fields[i].name, render_plain_value(s->fields[i].value));
      }
      line += '}';
    }
    line += ": ";
  }
  line += fmt::format("{}: {}", event.target, event.message);
  for (const auto& f : event.fields) line += fmt::format(" {}={}", f.name, render_plain_value(f.value));
  return line;
}

Subscriber Subscriber::from_env(const EnvView& env) {
  Subscriber s;
  if (auto spec = env_text("SPDLOG_LEVEL", env)) {
    // An invalid spec is ignored, keeping the Subscriber's default filter.
    if (auto parsed = Filter::parse(*spec)) s.filter = std::move(*parsed);
  }
  const auto fmt_value = env_text("IPU_LOG_FORMAT", env);
  // Only the exact text "json" selects JSON output.
  s.format = (fmt_value && *fmt_value == "json") ? Format::Json : Format::Plain;
  return s;
}

// The first install wins; every later call returns false and leaves the installed subscriber in
// place. An empty sink is replaced by the standard output sink.
bool install(Subscriber subscriber) {
  std::lock_guard lock(g_install_mutex);
  if (g_subscriber.load() != nullptr) return false;
  if (!subscriber.sink) subscriber.sink = stdout_sink();
  // Installed for the life of the process.
  g_subscriber.store(new Subscriber(std::move(subscriber)));
  return true;
}

// The subscriber is built before the lock is taken. The previous one is saved so the destructor
// can restore it, which makes scopes nest.
ScopedSubscriber::ScopedSubscriber(Subscriber subscriber) {
  if (!subscriber.sink) subscriber.sink = stdout_sink();
  auto owned = std::make_unique<Subscriber>(std::move(subscriber));
  std::lock_guard lock(g_install_mutex);
  installed_ = owned.release();
  previous_ = g_subscriber.exchange(installed_);
}

ScopedSubscriber::~ScopedSubscriber() {
  std::lock_guard lock(g_install_mutex);
  // Scopes must end in reverse order; if anything else was installed meanwhile, the process
  // aborts.
  if (g_subscriber.load() != installed_) broken_invariant("log subscriber scopes ended out of order");
  g_subscriber.store(previous_);
  // Retired rather than deleted, because an emit on another thread may still hold the pointer.
  retired_subscribers().emplace_back(installed_);
}

// The result is discarded, so an earlier install stays in effect.
void init_tracing(const EnvView& env) { (void)install(Subscriber::from_env(env)); }

bool enabled(std::string_view target, Level level) noexcept {
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s != nullptr && s->filter.enabled(target, level);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  // The filter is checked again here because callers need not call enabled first.
  if (s == nullptr || !s->filter.enabled(target, level)) return;
  Event event{level, target, message, std::move(fields), t_spans};
  s->sink(format_event(s->format, event, now_rfc3339()));
}

Span::Span(Level level, std::string_view target, std::string name, std::vector<Field> fields) {
  // A disabled span leaves record_ null, so its destructor does nothing.
  if (!enabled(target, level)) return;
  record_ = std::make_unique<SpanRecord>(SpanRecord{std::move(name), std::move(fields)});
  t_spans.push_back(record_.get());
}

Span::~Span() {
  // Pops only when this span's own record is on top of the thread's stack.
  if (record_ && !t_spans.empty() && t_spans.back() == record_.get()) t_spans.pop_back();
}

}  // namespace ipu::log

/*
 * Routes each log record to two snapshot sets of spdlog sinks: the outputs installed by init
 * (standard output and the daily file) and the captures held by live LineCapture objects. Each set
 * is an immutable vector behind an atomic shared_ptr. vlog loads both snapshots, formats the
 * record once and hands it to every sink whose level allows it. init replaces the outputs in one
 * store, and captures are edited copy-on-write under a mutex. A null set means that kind has no
 * sinks, so vlog can return early.
 */
#include <atomic>
#include <cstdio>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/result.h"
#include "logging/daily_log.h"
#include "logging/line_format.h"
#include "logging/logging.h"

namespace quarn::logging {

// Keeps formatted lines for LineCapture.
struct CaptureSink final : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> kept() {
        // mutex_ is the lock base_sink holds around sink_it_, so copying under it never sees a
        // half-appended line.
        std::lock_guard lock(mutex_);
        return m_lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::string_view text(line.data(), line.size());
        // Only one trailing line feed is removed, so "x\n" is kept as "x".
        if (text.ends_with('\n')) text.remove_suffix(1);
        m_lines.emplace_back(text);
    }
    void flush_() override {}

private:
    std::vector<std::string> m_lines;
};

namespace {

// The daily log file as an output of the logger: one lock serialises its lines.
class DailyLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit DailyLogSink(std::filesystem::path dir, LogClock clock = LogClock::system())
        : m_writer(std::move(dir), std::move(clock)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        m_writer.write(std::string_view(line.data(), line.size()));
    }
    void flush_() override { m_writer.flush(); }

private:
    DailyLogWriter m_writer;
};

using Sinks = std::vector<spdlog::sink_ptr>;

// Each output has its own lock (inside the sink); swapping the sets needs none on the write path.
std::atomic<std::shared_ptr<const Sinks>> g_outputs;
// Null while no LineCapture is alive.
std::atomic<std::shared_ptr<const Sinks>> g_captures;
// Only edits take this mutex; writers read g_captures without it.
std::mutex g_captures_edit;

spdlog::sink_ptr with_line_format(spdlog::sink_ptr sink) {
    sink->set_formatter(make_line_formatter());
    return sink;
}

void emit(const Sinks* sinks, const spdlog::details::log_msg& msg) {
    if (!sinks) return;
    for (const spdlog::sink_ptr& sink : *sinks) {
        // Per-sink levels apply here; init gives the daily file sink its own level.
        if (!sink->should_log(msg.level)) continue;
        try {
            sink->log(msg);
        } catch (...) {
            // An output that fails loses this line; the others still get it.
        }
    }
}

void edit_captures(const std::function<void(Sinks&)>& edit) {
    std::lock_guard lock(g_captures_edit);
    const std::shared_ptr<const Sinks> current = g_captures.load();
    // The set is copied, never changed in place, so a vlog holding the old snapshot keeps a valid
    // vector.
    auto next = std::make_shared<Sinks>(current ? *current : Sinks{});
    edit(*next);
    // An emptied set is stored as null, so vlog can skip captures without walking them.
    g_captures.store(next->empty() ? nullptr : std::shared_ptr<const Sinks>(std::move(next)));
}

}  // namespace

std::string target_name(std::string_view module) {
    if (module.empty()) return "quarn_app";
    return fmt::format("quarn_app::{}", module);
}

void init(const std::optional<std::filesystem::path>& log_dir, Level daily_file_level) {
    if (!log_dir) {
        // Storing null drops any earlier outputs; captures are untouched, so LineCapture still
        // works.
        g_outputs.store(nullptr);
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(*log_dir, ec);
    if (ec) {
        const std::string line = fmt::format("Failed to create log dir {}: {}\n", log_dir->string(), os_error_text(ec));
        // The failure goes straight to stderr because the logger has no outputs yet; the file sink
        // is installed anyway, and its writes are dropped while the file cannot be opened.
        std::fputs(line.c_str(), stderr);
    }
    auto daily_file = with_line_format(std::make_shared<DailyLogSink>(*log_dir));
    daily_file->set_level(to_spdlog_level(daily_file_level));
    g_outputs.store(std::make_shared<const Sinks>(Sinks{
        with_line_format(std::make_shared<spdlog::sinks::stdout_sink_mt>()),
        std::move(daily_file),
    }));
}

void vlog(Level level, std::string_view module, fmt::string_view format, fmt::format_args args) noexcept {
    if (!passes_filter(level)) return;
    // The local shared_ptr copies keep the sinks alive through this call even if init or a
    // LineCapture destructor swaps the sets meanwhile.
    const std::shared_ptr<const Sinks> outputs = g_outputs.load();
    const std::shared_ptr<const Sinks> captures = g_captures.load();
    if (!outputs && !captures) return;
    try {
        std::string message;
        try {
            message = fmt::vformat(format, args);
        } catch (const fmt::format_error&) {
            // Given "{} {}" with one argument, fmt throws and the line reads "{} {}" as written.
            message.assign(format.data(), format.size());
        }
        const std::string target = target_name(module);
        const spdlog::details::log_msg msg(target, to_spdlog_level(level), message);
        emit(outputs.get(), msg);
        // Captures get the same record after the outputs, so tests see exactly what was written.
        emit(captures.get(), msg);
    } catch (...) {
        // Out of memory while building the line: the record is lost.
    }
}

LineCapture::LineCapture() : m_sink(std::make_shared<CaptureSink>()) {
    m_sink->set_formatter(make_line_formatter());
    edit_captures([this](Sinks& sinks) { sinks.push_back(m_sink); });
}

LineCapture::~LineCapture() {
    // Erases by pointer, so only this object's sink leaves the set.
    edit_captures([this](Sinks& sinks) { std::erase(sinks, spdlog::sink_ptr(m_sink)); });
}

std::vector<std::string> LineCapture::lines() const { return m_sink->kept(); }

}  // namespace quarn::logging

#include "ping_peer.h"

#include <optional>
#include <stdexcept>

namespace testing_support {

namespace {

// One line of the peer's output, or nullopt at its end.
std::optional<std::string> read_line(GDataInputStream* out) {
    gsize length = 0;
    GError* error = nullptr;
    gchar* line = g_data_input_stream_read_line_utf8(out, &length, nullptr, &error);
    if (error != nullptr) {
        std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error("reading the ping peer's output: " + why);
    }
    if (line == nullptr) return std::nullopt;
    std::string text(line, length);
    g_free(line);
    return text;
}

}  // namespace

PingPeer::PingPeer(const std::string& config_json) {
    const std::string script = QL_PING_PEER_SCRIPT;
    const gchar* argv[] = {"node", script.c_str(), config_json.c_str(), nullptr};
    GError* error = nullptr;
    // The peer's standard error goes to the test's, so a failing peer explains itself.
    process_ = g_subprocess_newv(argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE), &error);
    if (process_ == nullptr) {
        std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot start the ping peer: " + why);
    }
    out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    const auto first = read_line(out_);
    if (!first || !first->starts_with("port ")) {
        stop();
        throw std::runtime_error("the ping peer did not start: " + first.value_or("no output"));
    }
    port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
}

PingPeer::~PingPeer() {
    if (process_ != nullptr) {
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
    }
    if (out_ != nullptr) g_object_unref(out_);
    if (process_ != nullptr) g_object_unref(process_);
}

void PingPeer::advance() {
    GError* error = nullptr;
    GOutputStream* in = g_subprocess_get_stdin_pipe(process_);
    if (!g_output_stream_write_all(in, "advance\n", 8, nullptr, nullptr, &error) || !g_output_stream_flush(in, nullptr, &error)) {
        std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error("telling the ping peer to advance: " + why);
    }
}

std::vector<std::string> PingPeer::stop() {
    if (process_ == nullptr) return {};
    // The peer exits when its standard input closes; its output then runs to its end.
    g_output_stream_close(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
    std::vector<std::string> lines;
    while (auto line = read_line(out_)) lines.push_back(std::move(*line));
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(out_);
    g_object_unref(process_);
    out_ = nullptr;
    process_ = nullptr;
    return lines;
}

}  // namespace testing_support

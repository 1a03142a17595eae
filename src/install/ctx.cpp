#include "install/ctx.h"

namespace install {

Result<void> Ctx::check_cancel() const {
    if (cancel.load()) return fail_cancelled();
    return {};
}

Result<download::DownloadStats> Ctx::download(std::string_view stage, std::string_view message,
                                              std::vector<download::Job> jobs) const {
    const std::string stage_text(stage);
    const std::string message_text(message);
    auto forward = [this, &stage_text, &message_text](std::uint64_t done, std::uint64_t total,
                                                      std::uint64_t bytes, std::uint64_t bytes_total) {
        progress(stage_text, message_text, done, total, bytes, bytes_total);
    };
    return download::run(client, std::move(jobs), 8, cancel, forward);
}

std::optional<std::string> str_of(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::uint64_t> size_of(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    auto size = value.find(key);
    if (size == value.end() || !size->is_number_integer()) return std::nullopt;
    if (!size->is_number_unsigned() && size->get<std::int64_t>() < 0) return std::nullopt;
    return size->get<std::uint64_t>();
}

}  // namespace install

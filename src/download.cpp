#include "download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "util/files.h"
#include "util/hosts.h"
#include "util/text.h"

namespace download {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t block_bytes = 128 * 1024;
constexpr std::uint64_t report_after_bytes = 512 * 1024;
constexpr std::size_t max_workers = 16;
constexpr std::array pauses = {400ms, 800ms, 1200ms};  // after the first, second and third failure
constexpr std::size_t none = static_cast<std::size_t>(-1);
// What a job without a size may write, far above any real file of that kind (the launcher's own
// update, a loader installer); past it the server is taken to be broken.
constexpr std::uint64_t max_unsized_bytes = std::uint64_t{2} * 1024 * 1024 * 1024;
// The documents read into memory (a version description, an asset index) are under a MiB; this
// is far above any of them.
constexpr std::size_t max_document_bytes = 64 * 1024 * 1024;

std::string os_error(int error) { return std::error_code(error, std::generic_category()).message(); }

// The first byte of a "bytes FIRST-LAST/LENGTH" Content-Range (LENGTH may be "*"); nothing when
// the header is missing or not of that form.
std::optional<std::uint64_t> range_start(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    std::string_view text = *header;
    constexpr std::string_view unit = "bytes ";
    if (text.size() < unit.size() || util::ascii_lower(text.substr(0, unit.size())) != unit) return std::nullopt;
    text.remove_prefix(unit.size());
    auto number = [&text](std::uint64_t& out) {
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (error != std::errc() || end == text.data()) return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        return true;
    };
    std::uint64_t first = 0, last = 0, length = 0;
    if (!number(first) || !text.starts_with('-')) return std::nullopt;
    text.remove_prefix(1);
    if (!number(last) || last < first || !text.starts_with('/')) return std::nullopt;
    text.remove_prefix(1);
    if (text == "*") return first;
    if (!number(length) || !text.empty() || last >= length) return std::nullopt;
    return first;
}

std::string digest_mismatch(const Job& job) {
    return fmt::format("хеш не збігається ({}), файл видалено", job.expected.is_sha1 ? "SHA-1" : "SHA-256");
}

// A batch's failure, from a job's file name and what went wrong with it.
std::unexpected<std::string> batch_failed(std::string_view file_and_reason) {
    return fail(fmt::format("Не вдалося завантажити файл {}", file_and_reason));
}

fs::path partial_path(const fs::path& target) {
    fs::path partial = target;
    partial += ".part";
    return partial;
}

// unlink rather than fs::remove: a folder standing where a file belongs is never taken away.
int remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno; }

class Fd {
public:
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    // The error of close() itself: on some file systems the last write fails only there.
    int close() {
        int error = 0;
        if (fd_ >= 0 && ::close(fd_) != 0) error = errno;
        fd_ = -1;
        return error;
    }

private:
    int fd_ = -1;
};

[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Runs `body` on `count` threads and waits for all of them; the first exception any of them
// throws (a broken invariant) sets `halt`, so the others stop early, and is rethrown here.
template <class Body>
void run_pool(std::size_t count, Body body, std::atomic<bool>& halt) {
    std::mutex lock;
    std::exception_ptr broken;
    auto guarded = [&] {
        try {
            body();
        } catch (...) {
            halt = true;
            std::lock_guard guard(lock);
            if (!broken) broken = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> threads;
        threads.reserve(count);
        try {
            for (std::size_t i = 0; i < count; ++i) threads.emplace_back(guarded);
        } catch (...) {
            halt = true;  // the threads already running are joined on the way out
            throw;
        }
    }
    if (broken) std::rethrow_exception(broken);
}

// One spelling per place on disk, so that two jobs naming a place alike are seen to meet.
std::string place_of(const fs::path& path) { return path.lexically_normal().native(); }

// For each job, the nearest earlier job with the same target, or `none`: two jobs writing one
// target at once could interleave their partial files.
std::vector<std::size_t> earlier_same_target(const std::vector<Job>& jobs) {
    std::vector<std::size_t> earlier(jobs.size(), none);
    std::unordered_map<std::string, std::size_t> last;
    last.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto [it, fresh] = last.try_emplace(place_of(jobs[i].target), i);
        if (!fresh) earlier[i] = std::exchange(it->second, i);
    }
    return earlier;
}

// The refusal of a batch in which a job's target is another job's partial file. No order of the
// two can keep both: the one job's transfer would resume from, replace or delete the other's
// file, even one already in place and verified, so the batch is refused before it looks at any.
std::optional<std::string> partial_file_clash(const std::vector<Job>& jobs) {
    // A target names a file, so its partial file's place is its own place with ".part": each
    // target is normalised once, which a batch of tens of thousands of assets notices.
    std::vector<std::string> places;
    places.reserve(jobs.size());
    std::unordered_map<std::string, std::size_t> partial_owner;
    partial_owner.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        places.push_back(place_of(jobs[i].target));
        partial_owner.try_emplace(places.back() + ".part", i);
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto owner = partial_owner.find(places[i]);
        if (owner == partial_owner.end()) continue;
        return fmt::format("{}: так само називається тимчасовий файл завантаження {}",
                           util::path_text(jobs[i].target.filename()),
                           util::path_text(jobs[owner->second].target.filename()));
    }
    return std::nullopt;
}

// A later job for the same target and digest finds the earlier one's file in place and transfers
// nothing, so its size is counted once.
std::uint64_t bytes_to_transfer(const std::vector<Job>& jobs, const std::vector<std::size_t>& earlier) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (earlier[i] == none || jobs[earlier[i]].expected != jobs[i].expected) sum += jobs[i].size.value_or(0);
    return sum;
}

// Marks a job as settled, however its holder leaves it, for the later job of its target.
struct Settled {
    std::atomic<bool>& flag;
    ~Settled() {
        flag = true;
        flag.notify_all();
    }
};

// The target already has the digest, or the local source copied over it does.
bool settle_in_place(const Job& job) {
    if (util::file_matches(job.target, job.expected)) return true;
    std::error_code ec;
    if (!job.source || !fs::is_regular_file(*job.source, ec)) return false;
    if (job.target.has_parent_path()) fs::create_directories(job.target.parent_path(), ec);
    const bool copied = fs::copy_file(*job.source, job.target, fs::copy_options::overwrite_existing, ec);
    if (copied && util::file_matches(job.target, job.expected)) return true;
    remove_file(job.target);
    return false;
}

struct Sorted {
    std::vector<Job> to_fetch;
    std::uint64_t verified = 0;
};

// Checks the jobs in place on up to `threads` threads. Jobs are taken in list order and the
// cancellation flag is read before each one is taken, so the jobs looked at are always a prefix
// of the list, as they would be one after the other; a job waits for the earlier one of its
// target, so each target sees the same steps in the same order.
[[nodiscard]] Result<Sorted> sort_out(std::vector<Job> jobs, std::size_t threads, const std::atomic<bool>& cancel) {
    const std::size_t n = jobs.size();
    const std::vector<std::size_t> earlier = earlier_same_target(jobs);
    std::vector<std::atomic<bool>> settled(n);
    std::vector<char> in_place(n, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> halt{false};

    auto body = [&] {
        for (;;) {
            if (halt) return;
            if (cancel) {
                if (next.load() < n) stopped = true;
                return;
            }
            const std::size_t i = next++;
            if (i >= n) return;
            Settled done{settled[i]};
            if (earlier[i] != none) settled[earlier[i]].wait(false);
            in_place[i] = settle_in_place(jobs[i]);
        }
    };
    threads = std::min(threads, n);
    if (threads <= 1) {
        body();
    } else {
        run_pool(threads, body, halt);
    }
    if (stopped) return fail_cancelled();

    Sorted sorted;
    for (std::size_t i = 0; i < n; ++i) {
        if (in_place[i]) {
            ++sorted.verified;
        } else {
            sorted.to_fetch.push_back(std::move(jobs[i]));
        }
    }
    return sorted;
}

// The shared state of one running batch; the workers borrow it.
struct Batch {
    const util::HttpClient& client;
    const std::vector<Job>& jobs;
    const std::atomic<bool>& cancel;
    const Progress& progress;
    const std::uint64_t total;
    const std::vector<std::size_t> earlier;
    const std::uint64_t bytes_total;
    std::vector<std::atomic<bool>> settled;
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> done;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> failed{false};
    std::mutex first_error_lock;
    std::optional<std::string> first_error;

    Batch(const util::HttpClient& c, const std::vector<Job>& j, const std::atomic<bool>& cancel_flag,
          const Progress& p, std::uint64_t total_jobs, std::uint64_t verified)
        : client(c), jobs(j), cancel(cancel_flag), progress(p), total(total_jobs), earlier(earlier_same_target(j)),
          bytes_total(bytes_to_transfer(j, earlier)), settled(j.size()), done(verified) {}

    void report(std::uint64_t done_now) const {
        if (progress) progress(done_now, total, bytes.load(), bytes_total);
    }
};

// Moves a verified partial file into place; a partial file that does not match is deleted, so
// the next attempt starts over. `digest` is the one taken while the body streamed, when there is.
[[nodiscard]] Result<void> finish(const fs::path& partial, const Job& job, std::optional<std::string> digest) {
    if (!digest) digest = util::hash_file(partial, job.expected.is_sha1);
    if (!digest || *digest != job.expected.hex) {
        remove_file(partial);
        return fail(digest_mismatch(job));
    }
    if (int error = remove_file(job.target)) return fail(fmt::format("не вдалося замінити файл: {}", os_error(error)));
    if (::rename(partial.c_str(), job.target.c_str()) != 0) return fail(os_error(errno));
    return {};
}

// One attempt at one job: the body streams through one buffer into the partial file and the
// hasher, so the digest is known when the last byte is written.
class Attempt {
public:
    Attempt(Batch& batch, const Job& job, std::span<char> buffer)
        : batch_(batch), job_(job), buffer_(buffer), partial_(partial_path(job.target)) {}

    [[nodiscard]] Result<void> run() {
        if (job_.target.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(job_.target.parent_path(), ec);
            if (ec) return fail(ec.message());
        }
        resume_ = partial_length();
        if (resume_ > most_bytes()) {
            remove_file(partial_);
            resume_ = 0;
        }

        util::HttpRequest request{.url = job_.url, .cancel = &batch_.cancel};
        if (resume_ > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", resume_));
        // An exception must not unwind through the client library's C frames; it is carried
        // past them and thrown again here.
        std::exception_ptr broken;
        auto guarded = [&broken](auto&& step) {
            try {
                return step();
            } catch (...) {
                broken = std::current_exception();
                return false;
            }
        };
        auto response = batch_.client.stream(
            request, [&](const util::HttpResponse& head) { return guarded([&] { return on_head(head); }); },
            [&](std::string_view block) { return guarded([&] { return on_body(block); }); });
        if (broken) std::rethrow_exception(broken);

        if (complete_) return finish(partial_, job_, std::nullopt);
        if (failure_) return end_with(*failure_);
        if (!response) {
            if (!reading_) return fail(util::net_error(response.error()));
            // What arrived before the break is kept, so the next attempt resumes after it.
            write_block();
            if (response.error().kind == util::NetError::Kind::cancelled) return end_with(std::string(cancelled_text));
            return end_with(fmt::format("обрив з'єднання: {}", response.error().text));
        }
        if (!flush()) return end_with(*failure_);
        if (int error = file_.close()) return fail(os_error(error));
        return finish(partial_, job_, hasher_ ? std::optional(hasher_->hex()) : std::nullopt);
    }

private:
    // The length of the partial file an earlier attempt left; anything but a plain file standing
    // at its name (a link planted there) is removed and counts as none.
    std::uint64_t partial_length() const {
        struct stat st {};
        if (::lstat(partial_.c_str(), &st) != 0) return 0;
        if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
        remove_file(partial_);
        return 0;
    }

    // The longest file this job may leave: its size, or the ceiling when it has none.
    std::uint64_t most_bytes() const { return job_.size.value_or(max_unsized_bytes); }

    bool stop(std::string message) {
        failure_ = std::move(message);
        return false;
    }

    [[nodiscard]] Result<void> end_with(const std::string& message) {
        file_.close();
        if (oversized_) remove_file(partial_);
        return fail(message);
    }

    bool on_head(const util::HttpResponse& head) {
        switch (head.status) {
            case 404:
                return stop("файл відсутній на сервері (404)");
            case 416:
                // The partial file is taken to be whole; it is judged from disk.
                complete_ = true;
                return false;
            case 200:
                resume_ = 0;
                break;
            case 206:
                // Only a range that starts where the partial file ends continues it; one from
                // byte 0 is the whole file. Any other would leave a gap or a repeat in the file,
                // so the partial file goes and the next attempt asks for all of it.
                if (const auto first = range_start(head.header("content-range")); first == resume_ && resume_ > 0) {
                    append_ = true;
                } else if (first == 0) {
                    resume_ = 0;
                } else {
                    remove_file(partial_);
                    return stop(fmt::format("відповідь 206 не продовжує файл з байта {}", resume_));
                }
                break;
            default:
                return stop(fmt::format("HTTP {}", head.status));
        }
        const std::string host = util::url_host(head.final_url);
        if (job_.vendor != util::is_mojang_host(host) || util::is_forbidden_host(host))
            return stop(fmt::format("відхилено джерело {}", host));

        // Whatever stands at the partial file's name is written as that file, never through: a
        // whole body replaces it, a continued one goes only onto a plain file.
        auto opened = append_ ? util::open_to_append(partial_) : util::create_replacing(partial_);
        if (!opened) return stop(opened.error());
        file_.reset(*opened);
        hasher_.emplace(job_.expected.is_sha1);
        if (append_) hash_prefix();

        batch_.bytes += resume_;
        if (batch_.cancel) return stop(std::string(cancelled_text));
        reading_ = true;
        return true;
    }

    // What an earlier attempt left goes through the hasher before the rest is appended; when it
    // cannot be read, the finished file is hashed from disk instead.
    void hash_prefix() {
        length_ = 0;
        for (;;) {
            ssize_t n = ::pread(file_.get(), buffer_.data(), buffer_.size(), static_cast<off_t>(length_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                hasher_.reset();
                length_ = resume_;
                return;
            }
            if (n == 0) return;
            hasher_->update(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
            length_ += static_cast<std::uint64_t>(n);
        }
    }

    bool on_body(std::string_view block) {
        // A body that runs past the expected size can never match; stopping here keeps a broken
        // server from filling the disk until the time-out.
        if (length_ + buffered_ + block.size() > most_bytes()) {
            oversized_ = true;
            return stop(digest_mismatch(job_));
        }
        while (!block.empty()) {
            const std::size_t n = std::min(block.size(), buffer_.size() - buffered_);
            std::copy_n(block.data(), n, buffer_.data() + buffered_);
            buffered_ += n;
            block.remove_prefix(n);
            if (buffered_ == buffer_.size() && !flush()) return false;
        }
        // A cancellation seen between full blocks ends the transfer with a shorter one.
        if (batch_.cancel) return flush();
        return true;
    }

    // Writes what the buffer holds as one block and counts it.
    bool write_block() {
        if (buffered_ == 0) return true;
        const std::string_view block(buffer_.data(), buffered_);
        if (auto written = write_all(file_.get(), block); !written) return stop(written.error());
        if (hasher_) hasher_->update(block);
        length_ += buffered_;
        batch_.bytes += buffered_;
        since_report_ += buffered_;
        buffered_ = 0;
        if (since_report_ > report_after_bytes) {
            since_report_ = 0;
            batch_.report(batch_.done.load());
        }
        return true;
    }

    // A block written, then the cancellation flag looked at.
    bool flush() {
        if (!write_block()) return false;
        if (batch_.cancel) return stop(std::string(cancelled_text));
        return true;
    }

    Batch& batch_;
    const Job& job_;
    std::span<char> buffer_;
    const fs::path partial_;
    std::uint64_t resume_ = 0;
    std::uint64_t length_ = 0;  // bytes in the partial file, what the buffer holds aside
    std::size_t buffered_ = 0;
    std::uint64_t since_report_ = 0;
    Fd file_;
    std::optional<util::Hasher> hasher_;
    std::optional<std::string> failure_;  // why this side ended the transfer
    bool reading_ = false;
    bool append_ = false;  // the body continues the partial file
    bool complete_ = false;
    bool oversized_ = false;
};

// Three attempts with their pauses; every kind of failure is retried alike.
[[nodiscard]] Result<void> fetch_with_retries(Batch& batch, const Job& job, std::span<char> buffer) {
    Result<void> last;
    for (auto pause : pauses) {
        last = Attempt(batch, job, buffer).run();
        if (last || batch.cancel) return last;
        std::this_thread::sleep_for(pause);
    }
    return last;
}

void give_up(Batch& batch, const Job& job, const std::string& message) {
    batch.failed = true;
    const std::string name = util::path_text(job.target.filename());
    std::lock_guard lock(batch.first_error_lock);
    if (!batch.first_error) batch.first_error = fmt::format("{}: {}", name, message);
}

void worker(Batch& batch) {
    if (batch.cancel) return;
    std::vector<char> buffer(block_bytes);
    while (!batch.failed) {
        const std::size_t i = batch.next++;
        if (i >= batch.jobs.size()) return;
        const Job& job = batch.jobs[i];
        Settled settled{batch.settled[i]};
        bool in_place = false;
        if (const std::size_t before = batch.earlier[i]; before != none) {
            batch.settled[before].wait(false);
            if (batch.cancel || batch.failed) return;
            in_place = settle_in_place(job);
        }
        if (!in_place) {
            if (auto fetched = fetch_with_retries(batch, job, buffer); !fetched) {
                give_up(batch, job, fetched.error());
                return;
            }
        }
        batch.report(++batch.done);
        if (batch.cancel) return;
    }
}

}  // namespace

Result<DownloadStats> run(const util::HttpClient& client, std::vector<Job> jobs, std::size_t workers,
                          const std::atomic<bool>& cancel, const Progress& progress) {
    const std::uint64_t total = jobs.size();
    const std::size_t wanted = std::clamp<std::size_t>(workers, 1, max_workers);
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    if (auto clash = partial_file_clash(jobs)) {
        if (cancel) return fail_cancelled();
        return batch_failed(*clash);
    }
    Sorted sorted = TRY(sort_out(std::move(jobs), std::min(wanted, cores), cancel));

    if (sorted.to_fetch.empty()) {
        if (progress) progress(total, total, 0, 0);
        return DownloadStats{.total = total, .verified = sorted.verified, .downloaded = 0, .bytes = 0};
    }

    Batch batch(client, sorted.to_fetch, cancel, progress, total, sorted.verified);
    run_pool(std::min(wanted, sorted.to_fetch.size()), [&batch] { worker(batch); }, batch.failed);

    if (cancel) return fail_cancelled();
    if (batch.first_error) return batch_failed(*batch.first_error);
    return DownloadStats{.total = total,
                         .verified = sorted.verified,
                         .downloaded = sorted.to_fetch.size(),
                         .bytes = batch.bytes.load()};
}

Result<std::string> fetch_verified_bytes(const util::HttpClient& client, std::string_view url,
                                         const util::Expected& expected, const std::atomic<bool>* cancel) {
    long status = 0;
    bool reading = false;
    auto response = client.send(util::HttpRequest{.url = std::string(url), .cancel = cancel}, max_document_bytes,
                                [&](const util::HttpResponse& head) {
                                    status = head.status;
                                    reading = status >= 200 && status <= 299;
                                    return reading;
                                });
    if (status != 0 && !reading) return fail(fmt::format("HTTP {} для {}", status, url));
    if (!response) {
        // No document of the expected digest is this long.
        if (response.error().kind == util::NetError::Kind::too_large)
            return fail(fmt::format("хеш не збігається для {}", url));
        const bool cut = reading && response.error().kind != util::NetError::Kind::cancelled;
        return fail(cut ? response.error().text : util::net_error(response.error()));
    }
    util::Hasher hasher(expected.is_sha1);
    hasher.update(response->body);
    if (hasher.hex() != expected.hex) return fail(fmt::format("хеш не збігається для {}", url));
    return std::move(response->body);
}

}  // namespace download

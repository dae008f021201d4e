#include "harvest/item_json/resource_files.hpp"

#include "companions/net/session.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/answer_json.hpp"
#include "download/body_stream.hpp"
#include "download/download.hpp"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vellumir::harvest::item_json {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// ---- re-indenting ----

// Where the indented text goes: counted, and written to a file as well when there is one. Past
// `limit` bytes it is over, and the reading stops.
class IndentOut {
public:
    IndentOut(download::BodyFile* file, std::uint64_t limit, const std::function<bool()>* stop)
        : file_(file), limit_(limit), stop_(stop) {}

    void put(std::string_view text) {
        size_ += text.size();
        if (size_ > limit_) over_ = true;
        if (!file_ || over_) return;
        // In slices: one long string of the resource is not copied whole into the file's buffer.
        while (!text.empty()) {
            const std::size_t n = std::min(text.size(), kSlice);
            std::memcpy(file_->reserve(n), text.data(), n);
            file_->commit(n);
            text.remove_prefix(n);
            unchecked_ += n;
            if (unchecked_ >= kSlice) {
                unchecked_ = 0;
                if (stop_ && *stop_ && (*stop_)()) throw std::runtime_error("the re-indent was stopped");
            }
        }
    }
    void blanks(std::size_t n) {
        static constexpr std::string_view kBlanks = "                                                                ";
        for (; n > kBlanks.size(); n -= kBlanks.size()) put(kBlanks);
        put(kBlanks.substr(0, n));
    }
    bool over() const { return over_; }
    std::uint64_t size() const { return size_; }

private:
    static constexpr std::size_t kSlice = 64 << 10;
    download::BodyFile* file_;
    std::uint64_t limit_;
    const std::function<bool()>* stop_;
    std::uint64_t size_ = 0;
    std::size_t unchecked_ = 0;
    bool over_ = false;
};

// Reads JSON text event by event and writes it out as json_dumps(value, 2) lays a value out: a
// non-empty container's members one per line, two spaces a level, "," ending every line but a
// level's last; empty containers as {} and []; scalars and keys as json_dumps writes them. Only
// the containers open are held, never the tree. Past the nesting bound of an answer it stops, as
// the reading of an answer refuses it.
class Indenter {
public:
    explicit Indenter(IndentOut& out) : out_(out) {}

    bool null() { return scalar(ojson(nullptr)); }
    bool boolean(bool v) { return scalar(ojson(v)); }
    bool number_integer(ojson::number_integer_t v) { return scalar(ojson(v)); }
    bool number_unsigned(ojson::number_unsigned_t v) { return scalar(ojson(v)); }
    bool number_float(ojson::number_float_t v, const ojson::string_t&) { return scalar(ojson(v)); }
    bool string(ojson::string_t& v) { return scalar(ojson(std::move(v))); }
    bool binary(ojson::binary_t&) { return false; }  // never in JSON text
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close('}'); }
    bool end_array() { return close(']'); }
    bool key(ojson::string_t& k) {
        line_break();
        out_.put(json_dumps(ojson(std::move(k))));
        out_.put(": ");
        return !out_.over();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    struct Level {
        bool array;
        bool filled;
    };

    // The line of the next member of the innermost container.
    void line_break() {
        Level& top = open_.back();
        if (top.filled) out_.put(",");
        top.filled = true;
        out_.put("\n");
        out_.blanks(2 * open_.size());
    }
    // An array's element starts its own line; an object's member started it with its key.
    void element_break() {
        if (!open_.empty() && open_.back().array) line_break();
    }
    bool scalar(const ojson& v) {
        element_break();
        out_.put(json_dumps(v));
        return !out_.over();
    }
    bool open(bool array) {
        if (open_.size() >= kMaxAnswerNesting) return false;
        element_break();
        out_.put(array ? "[" : "{");
        open_.push_back({array, false});
        return !out_.over();
    }
    bool close(char bracket) {
        const bool filled = open_.back().filled;
        open_.pop_back();
        if (filled) {
            out_.put("\n");
            out_.blanks(2 * open_.size());
        }
        out_.put(std::string_view(&bracket, 1));
        return !out_.over();
    }

    IndentOut& out_;
    std::vector<Level> open_;
};

// One reading of the resource into `out`: whether it was one JSON value that stayed within the
// nesting bound and the output's limit.
bool indent(const std::string& source, IndentOut& out) {
    std::ifstream in(source, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "Could not read " + source);
    Indenter events(out);
    return ojson::sax_parse(in, &events);
}

}  // namespace

bool ReindentBudget::take(std::uint64_t bytes, const std::function<bool()>& stop) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (held_ == 0 || held_ + bytes <= kReindentBudgetBytes) {
                held_ += bytes;
                return true;
            }
        }
        if (stop && stop()) return false;
        sleep_for(0.05);
    }
}

void ReindentBudget::give(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
}

std::uint64_t ReindentBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

ReindentBudget& reindent_budget() {
    static auto* budget = new ReindentBudget();  // abandoned workers may still use it at exit
    return *budget;
}

Reindented reindent_json(const std::string& source, std::uint64_t bytes, download::BodyFile& target,
                         const std::function<bool()>& stop) {
    const std::uint64_t cost = reindent_cost(bytes);
    if (cost > kReindentBudgetBytes) return Reindented::KeptAsItCame;
    auto& budget = reindent_budget();
    if (!budget.take(cost, stop)) throw std::runtime_error("the re-indent was stopped while it waited for memory");
    struct Give {
        ReindentBudget& budget;
        std::uint64_t cost;
        ~Give() { budget.give(cost); }
    } give{budget, cost};

    // First counted only, so that nothing is written of a resource kept as it came.
    const std::uint64_t limit = std::max<std::uint64_t>(bytes, 1) * kReindentGrowthLimit;
    {
        IndentOut counted(nullptr, limit, nullptr);
        if (!indent(source, counted)) return Reindented::KeptAsItCame;
    }
    if (stop && stop()) throw std::runtime_error("the re-indent was stopped");
    IndentOut written(&target, limit, &stop);
    if (!indent(source, written)) throw std::runtime_error("the resource changed while it was re-indented");
    target.sync_and_close();
    return Reindented::Written;
}

bool may_be_json(std::string_view head) {
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    const auto first = head.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    return std::string_view("{[\"-0123456789tfn").find(head[first]) != std::string_view::npos;
}

// ---- the archive ----

void zip_folder(const std::string& folder, const std::string& zip_path) {
    int code = 0;
    zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) throw std::runtime_error("could not create " + zip_path);
    try {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const auto rel = fs::relative(entry.path(), folder).generic_string();
            if (entry.is_directory()) {
                if (zip_dir_add(za, rel.c_str(), ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error(zip_strerror(za));
                continue;
            }
            zip_source_t* src = zip_source_file(za, entry.path().c_str(), 0, -1);
            if (!src) throw std::runtime_error(zip_strerror(za));
            const auto index = zip_file_add(za, rel.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) {
                zip_source_free(src);
                throw std::runtime_error(zip_strerror(za));
            }
            zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
        }
    } catch (...) {
        zip_discard(za);
        throw;
    }
    if (zip_close(za) < 0) {
        std::string err = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("could not write " + zip_path + ": " + err);
    }
}

std::set<std::string> zip_members(const std::string& zip_path) {
    int code = 0;
    zip_t* za = zip_open(zip_path.c_str(), ZIP_RDONLY, &code);
    if (!za) throw std::runtime_error("could not open " + zip_path);
    std::set<std::string> out;
    const auto n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        if (!name) continue;
        std::string s = name;
        if (!s.empty() && s.back() == '/') continue;
        std::replace(s.begin(), s.end(), '\\', '/');
        out.insert(s);
    }
    zip_discard(za);
    return out;
}

// ---- whole files ----

void write_replacing(const std::string& path, std::string_view bytes, const std::function<bool()>& stop) {
    const auto lock = download::download_target_lock(path, std::nullopt, stop);
    if (!lock.acquired()) throw std::runtime_error("stopped while another attempt held " + path);
    download::TempBody temp(fs::path(path).parent_path().string());
    for (std::size_t pos = 0; pos < bytes.size(); pos += 1 << 16) {
        const auto piece = bytes.substr(pos, 1 << 16);
        std::memcpy(temp.file().reserve(piece.size()), piece.data(), piece.size());
        temp.file().commit(piece.size());
    }
    temp.publish(path);
}

}  // namespace vellumir::harvest::item_json

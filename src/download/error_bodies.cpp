// Bodies that a server saved in place of data: JSON redirects, JSON summaries, permission and
// error pages. Only the head of a file is ever read, so a huge invalid file costs no more to
// judge than a small one.

#include "companions/text/answer_json.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/text/ascii.hpp"
#include "companions/text/redact.hpp"
#include "download/detail.hpp"
#include "download/download.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace vellumir::download {

namespace {

using ojson = nlohmann::ordered_json;

// Decodes UTF-8 dropping every undecodable byte; `cut` keeps at most that many code points.
// Answers the text and whether the input ended inside an unfinished sequence.
std::string decode_dropping(const std::string& bytes, std::size_t max_chars, std::size_t& chars, std::size_t& consumed,
                            bool final_piece) {
    // The counter chars is not reset here, so a caller that decodes a file block by block keeps
    // one running total, and max_chars limits that total. On return, consumed tells how many
    // leading bytes are finished with; the caller must keep the rest and put it in front of the
    // next block.
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size() && chars < max_chars) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the sequence length. Zero marks a byte that cannot start a sequence,
        // such as a stray continuation byte 0x80 to 0xBF, and it is skipped without counting as a
        // character.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0) {
            ++i;
            continue;
        }
        // Stopping here leaves i on the lead byte, so consumed excludes it. If a block ends in C3
        // and the next starts with A9, the two meet in the next call and decode as one character.
        // In the final piece no more bytes can come, so the check below fails and the lead byte is
        // dropped.
        if (i + len > bytes.size()) {
            if (!final_piece) break;  // wait for the rest of the sequence
        }
        bool ok = i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
        if (ok && len > 1) {
            std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            // Rejects forms that have the right bit pattern but are not valid UTF-8: overlong
            // encodings, values above 0x10FFFF and surrogates. For example, C0 AF decodes to 0x2F,
            // which is below 0x80 and so must not take two bytes.
            if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                (cp >= 0xD800 && cp <= 0xDFFF))
                ok = false;
        }
        if (!ok) {
            // Only the lead byte is dropped, not the whole claimed length, so good text right
            // after it survives: C3 41 loses C3 and keeps the letter A.
            ++i;
            continue;
        }
        out.append(bytes, i, len);
        i += len;
        ++chars;
    }
    consumed = i;
    return out;
}

// The first `n` code points of a UTF-8 text.
std::string cut_chars(const std::string& s, std::size_t n) {
    // Expects well-formed UTF-8, since only lead bytes are looked at. Cutting by code point rather
    // than by byte keeps a multi-byte character from being split in the shortened text.
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        ++count;
    }
    return s.substr(0, std::min(i, s.size()));
}

// Follows Python's rule of truth: null, false, zero, empty text and empty arrays or objects count
// as false. Callers use it to treat a field that is present but blank like a missing one.
bool truthy(const ojson& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

std::string py_float(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Tries growing precision and stops at the first text that reads back as the same double. For
    // 0.25, one digit gives 0.2, which differs, and two digits give 0.25. Seventeen digits are
    // enough for any double, so the loop ends with an exact form.
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string s = buf;
    // A whole number printed without point or exponent gets a suffix, so 3 becomes 3.0 and still
    // reads as a float.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// Quotes text as Python does: single quotes by default, double quotes only if the text holds a
// single quote and no double one. With both present, single quotes are used and the inner ones are
// escaped.
std::string py_repr_str(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    // The loop variable must be unsigned. With a signed char, bytes of multi-byte UTF-8 characters
    // would be negative, pass the test for values below 0x20 and be escaped instead of copied.
    for (unsigned char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == static_cast<unsigned char>(q)) out += std::string("\\") + q;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    out += q;
    return out;
}

std::string py_repr(const ojson& v);

// The text form of a JSON value as the portal's scripting side would print it.
std::string py_str(const ojson& v) {
    // Text at the top level comes out bare, while text nested in an array or object goes through
    // py_repr and is quoted. The string abc prints as abc, but an array holding it prints as
    // ['abc'].
    if (v.is_string()) return v.get<std::string>();
    return py_repr(v);
}

std::string py_repr(const ojson& v) {
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_float()) return py_float(v.get<double>());
    if (v.is_string()) return py_repr_str(v.get<std::string>());
    std::string out;
    if (v.is_array()) {
        out = "[";
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            out += py_repr(e);
        }
        return out + "]";
    }
    out = "{";
    bool first = true;
    // The ordered JSON type keeps members in the order of the body, so the printed form follows
    // what the server sent.
    for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_repr_str(k) + ": " + py_repr(e);
    }
    return out + "}";
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    // Blank or empty input has no first character to find, and computing a range from npos would
    // be wrong, so it ends here with empty text.
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string read_head_bytes(const std::string& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string buf(n, '\0');
    // A file shorter than n sets the end and fail flags but not bad, so it is no error; gcount
    // then gives the real length and the buffer is shrunk to it.
    in.read(buf.data(), static_cast<std::streamsize>(n));
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    buf.resize(static_cast<std::size_t>(in.gcount()));
    return buf;
}

bool remove_file(const std::string& path, std::string& error) {
    std::error_code ec;
    // fs::remove answers false with no error code when the file is not there, so that case needs
    // its own message. A missing file therefore counts as a failed removal.
    if (!fs::remove(path, ec) || ec) {
        error = ec ? ec.message() : "No such file or directory";
        return false;
    }
    return true;
}

}  // namespace

namespace detail {

std::string _read_text_head(const std::string& path, std::size_t max_chars) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("[Errno 2] No such file or directory: '" + path + "'");
    // On some platforms opening a directory as a stream succeeds, so the open check above is not
    // enough.
    if (fs::is_directory(path)) throw std::runtime_error("[Errno 21] Is a directory: '" + path + "'");
    std::string out, pending;
    std::size_t chars = 0;
    std::array<char, 8192> block{};
    // The limit counts decoded characters, not bytes. Dropped bytes do not count towards it, so
    // reading goes on past them until enough text is found or the file ends.
    while (chars < max_chars) {
        in.read(block.data(), block.size());
        if (in.bad()) throw std::runtime_error("read error: " + path);
        const auto got = static_cast<std::size_t>(in.gcount());
        pending.append(block.data(), got);
        // A short block means the end of the file, which tells the decoder not to wait for more
        // bytes. If the file ends exactly on a block boundary, the next read gets nothing and
        // makes that final call.
        const bool eof = got < block.size();
        std::size_t consumed = 0;
        out += decode_dropping(pending, max_chars, chars, consumed, eof);
        pending.erase(0, consumed);
        if (eof) break;
    }
    return out;
}

// Returns the address a JSON body points to and deletes the file on success. In every other case
// the file stays, so the caller can go on to examine it. All exceptions are caught and become an
// empty result with a debug line.
std::optional<std::string> _try_extract_json_redirect(const std::string& file_path) {
    auto& log = logging::root();
    try {
        const std::string content = _read_text_head(file_path, 8192);
        if (trim(content).rfind('{', 0) != 0) return std::nullopt;
        ojson data = parse_answer_or_discarded<ojson>(content);
        if (data.is_discarded()) return std::nullopt;
        if (!data.is_object()) return std::nullopt;

        std::optional<ojson> redirect;
        // The first key present decides, even if its value is unusable: a null resultUrl is not
        // followed by a look at responseUrl.
        if (data.contains("resultUrl")) {
            redirect = data["resultUrl"];
        } else if (data.contains("output") && data["output"].is_object()) {
            const auto& out = data["output"];
            // Indexing a const JSON object with a missing key is not allowed, hence the contains
            // test first. The value may be one string or an array, of which the first element is
            // taken.
            ojson output_url = out.contains("outputUrl") ? out["outputUrl"] : ojson();
            if (output_url.is_array() && !output_url.empty()) redirect = output_url[0];
            else if (output_url.is_string()) redirect = output_url;
        } else if (data.contains("responseUrl")) {
            redirect = data["responseUrl"];
        }
        if (!redirect || !truthy(*redirect)) return std::nullopt;
        // This throw is caught at the end of the same function, so a value such as 5 is logged and
        // gives no redirect. Null, zero or empty values have already left quietly above.
        if (!redirect->is_string()) throw std::runtime_error("the redirect value is not text: " + py_repr(*redirect));
        const std::string url = redirect->get<std::string>();
        if (url.rfind("http", 0) != 0) return std::nullopt;

        log.info("Found redirect URL in JSON response: " + sanitize_for_log(url));
        std::string err;
        // A failed delete only warns, because the address is still good and is returned anyway.
        if (!remove_file(file_path, err)) log.warning("Failed to delete file with JSON redirect " + file_path + ": " + err);
        return url;
    } catch (const std::exception& e) {
        log.debug("Could not parse JSON redirect from " + file_path + ": " + e.what());
        return std::nullopt;
    }
}

// The first part of the result is the verdict: "false" allows a retry, "true" means give up, and
// "permissions" asks for the permission retry. The second part is set only when a redirect was
// found, and then together with "false".
std::pair<std::string, std::optional<std::string>> _handle_invalid_zip(const std::string& file_path) {
    auto& log = logging::root();
    auto delete_or_warn = [&] {
        std::string err;
        if (!remove_file(file_path, err)) log.warning("Failed to remove invalid file '" + file_path + "': " + err);
    };
    try {
        const auto file_size = fs::file_size(file_path);
        if (file_size == 0) {
            log.warning("File '" + file_path + "' is empty. Allowing retry.");
            return {"false", std::nullopt};
        }
        // Must come before the JSON summary below. That step describes nearly any JSON object by
        // its keys, so a redirect body would be deleted and judged final.
        if (auto redirect_url = _try_extract_json_redirect(file_path); redirect_url && !redirect_url->empty())
            return {"false", redirect_url};
        if (auto json_error = _extract_json_info(file_path); json_error && !json_error->empty()) {
            log.error("File '" + file_path + "' contains JSON instead of data: " + *json_error);
            delete_or_warn();
            return {"true", std::nullopt};
        }
        // Lowercasing the text lets the lowercase signatures match any ASCII case.
        const std::string content = ascii::lower(_read_text_head(file_path, 2048));
        static const std::array<const char*, 2> permission_signatures = {"do not have permissions",
                                                                         "does not have permissions"};
        static const std::array<const char*, 7> known_error_signatures = {
            "arcgis rest services directory", "does not exist", "exportitemid", "<html", "<!doctype html",
            "<head>", "<body>"};
        // Permission phrases are tested first because such a page may also contain "<html", which
        // would otherwise give the final verdict.
        for (const char* sig : permission_signatures)
            if (content.find(sig) != std::string::npos) {
                log.error("File '" + file_path + "' contains a permissions error. Flagging for permission retry.");
                delete_or_warn();
                return {"permissions", std::nullopt};
            }
        for (const char* sig : known_error_signatures)
            if (content.find(sig) != std::string::npos) {
                log.error("File '" + file_path + "' appears to contain HTML or error content. Will not retry.");
                delete_or_warn();
                return {"true", std::nullopt};
            }
        // Nothing recognisable was found, so the file is left on disk and a retry is allowed.
        log.warning("File '" + file_path +
                    "' is invalid or incomplete but does not appear to be HTML or fatal error. Retrying.");
        return {"false", std::nullopt};
    } catch (const std::exception& e) {
        // Reached, for example, when file_size throws because the file is gone. The verdict is
        // then final, even if the removal fails too.
        log.error("Error analyzing ZIP file '" + file_path + "': " + e.what());
        std::string err;
        if (!remove_file(file_path, err)) log.warning("Failed to delete invalid file " + file_path + ": " + err);
        return {"true", std::nullopt};
    }
}

// Only judges and never deletes or logs. A file that is unreadable or empty gives false, so false
// does not mean that the content is valid.
bool _looks_like_error_body(const std::string& path) {
    std::string head;
    try {
        head = read_head_bytes(path, 2048);
    } catch (const std::exception&) {
        return false;
    }
    if (head.empty()) return false;
    std::size_t chars = 0, consumed = 0;
    // The head cannot hold more code points than bytes, so this limit never cuts. Marking the
    // piece as final drops a sequence split at the 2048-byte edge instead of waiting for it.
    std::string text = decode_dropping(head, head.size(), chars, consumed, true);
    // Leading byte-order marks and blank space are not content.
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 3, "\xEF\xBB\xBF") == 0) i += 3;
        else if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n') ++i;
        else break;
    }
    text = text.substr(i);
    const std::string low = ascii::lower(cut_chars(text, 32));
    if (low.rfind("<!doctype html", 0) == 0 || low.rfind("<html", 0) == 0) return true;
    if (text.rfind('{', 0) != 0) return false;
    ojson parsed = parse_answer_or_discarded<ojson>(text);
    // The object must have error as its sole member, so data that merely carries such a field
    // beside others is not taken for an error page. {"error":{"code":400}} passes, but the same
    // with a second top-level key does not.
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1) return false;
    auto it = parsed.find("error");
    if (it == parsed.end() || !it->is_object()) return false;
    return it->contains("code") || it->contains("message");
}

}  // namespace detail

std::optional<std::string> _extract_json_info(const std::string& file_path) {
    try {
        const std::string content = detail::_read_text_head(file_path, 8192);
        if (trim(content).rfind('{', 0) != 0) return std::nullopt;
        const ojson data = parse_answer<ojson>(content);
        if (!data.is_object()) return std::nullopt;

        // An error that is not an object, or that yields no parts below, falls through to the
        // status and key checks. {"error":{}} thus ends as "JSON with keys: error".
        if (auto it = data.find("error"); it != data.end() && it->is_object()) {
            const ojson& err = *it;
            const ojson code = err.contains("code") ? err["code"] : ojson("");
            ojson msg = err.contains("message") ? err["message"] : ojson();
            // A message that is missing, null or empty is replaced by the description, if there is
            // one.
            if (!truthy(msg)) msg = err.contains("description") ? err["description"] : ojson("");
            const ojson details = err.contains("details") ? err["details"] : ojson::array();
            std::vector<std::string> parts;
            if (truthy(code)) parts.push_back("code " + py_str(code));
            if (truthy(msg)) parts.push_back(cut_chars(py_str(msg), 200));
            if (details.is_array() && !details.empty()) {
                std::string joined;
                // At most three details of 100 characters each are kept. Code 400, message Bad and
                // details a and b join to "code 400; Bad; details: a; b" before server_words gets
                // the text.
                for (std::size_t i = 0; i < details.size() && i < 3; ++i) {
                    if (i) joined += "; ";
                    joined += cut_chars(py_str(details[i]), 100);
                }
                parts.push_back("details: " + joined);
            }
            if (!parts.empty()) {
                std::string out;
                for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
                return server_words(out);
            }
        }

        const ojson status = data.contains("status") ? data["status"] : ojson("");
        if (status.is_string()) {
            const std::string s = status.get<std::string>();
            // The lowercase copy is only for comparing; the summary shows the status as the server
            // spelled it.
            const std::string l = ascii::lower(s);
            if (l == "failed" || l == "error") {
                ojson status_msg = data.contains("statusMessage") ? data["statusMessage"] : ojson();
                if (!truthy(status_msg)) status_msg = data.contains("message") ? data["message"] : ojson("");
                if (truthy(status_msg)) return server_words("status=" + s + "; " + cut_chars(py_str(status_msg), 200));
                return server_words("status=" + s);
            }
        }

        std::vector<std::string> keys;
        std::size_t n = 0;
        for (const auto& [k, v] : data.items()) {
            // The count includes the key f although it is not listed, so if f is among the first
            // six keys, only five are named.
            if (n++ >= 6) break;
            if (k != "f") keys.push_back(k);
        }
        if (!keys.empty()) {
            std::string out = "JSON with keys: ";
            for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + keys[i];
            return server_words(out);
        }
        // An object that is empty or holds only f gives no summary, and _handle_invalid_zip then
        // goes on to its text signatures.
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vellumir::download

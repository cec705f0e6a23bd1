#include "io/input_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string_view>

#include <sys/stat.h>

#include "io/file_streams.h"

bool file_exists(const std::string& fname) {
    std::ifstream in(fname.c_str());
    return in.is_open();
}

std::string noext(const std::string& str) {
    const std::string::size_type dot = str.rfind('.');
    return dot == std::string::npos ? str : str.substr(0, dot);
}

namespace {

std::string list_folder(const std::string& listname) {
    const std::string::size_type slash = listname.rfind('/');
    return slash == std::string::npos ? std::string() : listname.substr(0, slash + 1);
}

}  // namespace

std::string listed_image_path(const std::string& listname, const std::string& token, list_names rule) {
    if (rule == list_names::absolute_as_given && !token.empty() && token[0] == '/') return token;
    return list_folder(listname) + token;
}

std::string key_file_path(const std::string& listname, const std::string& token, list_names rule) {
    const std::string image = listed_image_path(listname, token, rule);
    const std::string::size_type slash = image.rfind('/');
    std::string::size_type name = slash == std::string::npos ? 0 : slash + 1;
    while (name < image.size() && image[name] == '.') ++name;
    const std::string::size_type dot = image.rfind('.');
    const bool has_extension = dot != std::string::npos && dot >= name;
    return (has_extension ? image.substr(0, dot) : image) + ".key";
}

namespace {

// White-space-separated tokens of a byte stream, each at most `longest` bytes,
// scanned in the stream's buffer; only a token that a block boundary cuts is
// copied.
class token_reader {
public:
    enum status { token, end, too_long, read_error };

    token_reader(input_buffer& in, std::size_t longest) : in_(in), longest_(longest) {}

    // The next token in tok, valid until the following call (on too_long, its
    // first `longest` bytes).
    status next(std::string_view& tok) {
        tok = std::string_view();
        const char* p;
        for (;;) {
            p = in_.unread_begin();
            const char* e = in_.unread_end();
            while (p < e && is_space(*p)) ++p;
            take(p);
            if (p < e) break;
            if (!in_.refill()) return in_.error_number() != 0 ? read_error : end;
        }
        const char* start = p;
        const char* e = in_.unread_end();
        while (p < e && !is_space(*p)) ++p;
        if (p < e) {
            take(p);  // the view stays valid: the buffer is read again only on a refill
            return whole(start, p, tok);
        }
        // The token runs on into the next block.
        spill_.assign(start, p);
        take(p);
        for (;;) {
            if (spill_.size() > longest_) break;
            if (!in_.refill()) {
                if (in_.error_number() != 0) return read_error;
                break;
            }
            p = in_.unread_begin();
            e = in_.unread_end();
            const char* q = p;
            while (q < e && !is_space(*q)) ++q;
            spill_.append(p, q);
            take(q);
            if (q < e) break;
        }
        return whole(spill_.data(), spill_.data() + spill_.size(), tok);
    }

    // The next token read as an unsigned integer of at most 15 digits (an
    // exact double), when it is one and lies whole in the buffered bytes;
    // otherwise false, with at most white space taken, for next() to read it.
    bool next_digits(double& value) {
        const char* p = in_.unread_begin();
        const char* e = in_.unread_end();
        while (p < e && is_space(*p)) ++p;
        const char* start = p;
        std::uint64_t v = 0;
        while (p < e && static_cast<unsigned char>(*p - '0') < 10) v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
        if (p == start || p == e || p - start > 15 || !is_space(*p)) {
            take(start);
            return false;
        }
        take(p);
        value = static_cast<double>(v);
        return true;
    }

    // Bytes taken from the stream so far.
    std::uint64_t consumed() const { return consumed_; }

private:
    status whole(const char* begin, const char* end, std::string_view& tok) {
        const std::size_t size = static_cast<std::size_t>(end - begin);
        tok = std::string_view(begin, std::min(size, longest_));
        return size > longest_ ? too_long : token;
    }
    void take(const char* to) {
        const std::size_t n = static_cast<std::size_t>(to - in_.unread_begin());
        in_.take(n);
        consumed_ += n;
    }

    // The C locale's white space, as stream extraction skips it.
    static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

    input_buffer& in_;
    std::size_t longest_;
    std::uint64_t consumed_ = 0;
    std::string spill_;
};

// A decimal integer with an optional sign, and nothing else. Values beyond
// the range of long long saturate (overflow set).
bool parse_integer(std::string_view tok, long long& value, bool& overflow) {
    std::size_t p = 0;
    const bool negative = !tok.empty() && tok[0] == '-';
    if (!tok.empty() && (tok[0] == '-' || tok[0] == '+')) p = 1;
    if (p == tok.size()) return false;
    unsigned long long v = 0;
    overflow = false;
    for (; p < tok.size(); ++p) {
        const char c = tok[p];
        if (c < '0' || c > '9') return false;
        const unsigned d = static_cast<unsigned>(c - '0');
        if (v > (static_cast<unsigned long long>(LLONG_MAX) - d) / 10)
            overflow = true;
        else
            v = v * 10 + d;
    }
    if (overflow)
        value = negative ? LLONG_MIN : LLONG_MAX;
    else
        value = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
    return true;
}

// Characters a decimal number may hold; the stream extraction of a number
// reads nothing else either (no "inf", "nan" or hexadecimal).
bool decimal_characters(std::string_view tok) {
    for (char c : tok)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
    return true;
}

// A whole token as a float or double, rounded as stream extraction rounds it
// (strtof and strtod, which the standard library's extraction calls); a value
// beyond the type's range is refused, as extraction refuses it.
template <typename Real>
bool parse_real_strto(std::string_view tok, Real& value, Real (*convert)(const char*, char**)) {
    if (!decimal_characters(tok)) return false;
    const std::string text(tok);
    char* end = nullptr;
    const Real v = convert(text.c_str(), &end);
    if (end != text.c_str() + text.size() || std::isinf(v)) return false;
    value = v;
    return true;
}

// from_chars rounds correctly, as strtof does, and reads the same decimal
// forms but for a leading '+'; what it does not read whole and in range goes
// the way of strtof.
bool parse_real(std::string_view tok, float& value) {
    float v = 0.0f;
    const std::from_chars_result r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (r.ec == std::errc() && r.ptr == tok.data() + tok.size() && !std::isinf(v) && decimal_characters(tok)) {
        value = v;
        return true;
    }
    return parse_real_strto<float>(tok, value, std::strtof);
}
// Descriptor values are mostly plain unsigned integers; up to 15 digits they
// are exact doubles, the value strtod gives them.
bool parse_real(std::string_view tok, double& value) {
    if (!tok.empty() && tok.size() <= 15) {
        std::uint64_t v = 0;
        bool digits = true;
        for (char c : tok) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (digits) {
            value = static_cast<double>(v);
            return true;
        }
    }
    return parse_real_strto<double>(tok, value, std::strtod);
}

// A token for a message: printable and short.
std::string printable(std::string_view tok) {
    const std::size_t longest = 24;
    std::string s;
    for (std::size_t i = 0; i < tok.size() && i < longest; ++i) {
        const unsigned char c = static_cast<unsigned char>(tok[i]);
        s.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    if (tok.size() > longest) s += "...";
    return s;
}

// Numbers in a key file are short; a longer token is no number.
const std::size_t longest_key_token = 256;

bool fail(const std::string& path, const std::string& what, std::string& error, feature_set& feats) {
    error = path + ": " + what;
    feats.clear();
    feats.shrink_to_fit();
    return false;
}

std::string keypoint_problem(long k, const std::string& what) {
    std::ostringstream ss;
    ss << "keypoint " << k << ": " << what;
    return ss.str();
}

// Parses a whole key file from in; size is the number of bytes it holds (a
// bound for reservations, not trusted beyond that).
bool parse_key_stream(input_buffer& buf, std::uint64_t size, const std::string& path, feature_set& feats,
                      std::string& error) {
    feats.clear();
    token_reader in(buf, longest_key_token);
    std::string_view tok;
    const auto read_failure = [&]() {
        return fail(path, "cannot be read (" + system_reason(buf.error_number()) + ")", error, feats);
    };
    // Values still to come can take no less than two bytes each (one digit and
    // a separator), so no more than this many can follow.
    const auto values_left = [&]() -> std::uint64_t {
        const std::uint64_t left = size > in.consumed() ? size - in.consumed() : 0;
        return left / 2 + 1;
    };

    long long nk = 0, descr_size = 0;
    bool overflow = false;
    token_reader::status st = in.next(tok);
    if (st == token_reader::read_error) return read_failure();
    if (st != token_reader::token || !parse_integer(tok, nk, overflow))
        return fail(path, "missing or non-numeric keypoint count in the header", error, feats);
    st = in.next(tok);
    if (st == token_reader::read_error) return read_failure();
    if (st != token_reader::token || !parse_integer(tok, descr_size, overflow))
        return fail(path, "missing or non-numeric descriptor length in the header", error, feats);
    if (nk < 0) return fail(path, "negative keypoint count in the header", error, feats);
    if (nk > INT_MAX) return fail(path, "keypoint count in the header is too large", error, feats);
    if (descr_size < 0) return fail(path, "negative descriptor length in the header", error, feats);
    if (descr_size == 0 && nk > 0) return fail(path, "descriptor length 0 in the header", error, feats);
    if (descr_size > max_descriptor_length) {
        std::ostringstream what;
        what << "descriptor length " << printable(tok) << " in the header is above the limit of " << max_descriptor_length;
        return fail(path, what.str(), error, feats);
    }

    const std::uint64_t record_values = 4 + static_cast<std::uint64_t>(descr_size);
    feats.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nk, values_left() / record_values + 1)));
    for (long k = 0; k < nk; ++k) {
        feature f;
        float* const pose[4] = {&f.y, &f.x, &f.scale, &f.ori};
        for (float* v : pose) {
            st = in.next(tok);
            if (st == token_reader::read_error) return read_failure();
            if (st != token_reader::token || !parse_real(tok, *v))
                return fail(path, keypoint_problem(k, "missing or malformed position, scale or orientation"), error,
                            feats);
        }
        f.descr.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(descr_size, values_left())));
        for (long d = 0; d < descr_size; ++d) {
            double v = 0.0;
            if (in.next_digits(v)) {
                f.descr.push_back(v);
                continue;
            }
            st = in.next(tok);
            if (st == token_reader::read_error) return read_failure();
            if (st != token_reader::token || !parse_real(tok, v)) {
                std::ostringstream what;
                what << "missing or malformed descriptor value " << d << " of " << descr_size;
                return fail(path, keypoint_problem(k, what.str()), error, feats);
            }
            f.descr.push_back(v);
        }
        f.index = static_cast<int>(k);
        feats.push_back(std::move(f));
    }

    st = in.next(tok);
    if (st == token_reader::read_error) return read_failure();
    if (st != token_reader::end) {
        std::ostringstream what;
        what << "unexpected \"" << printable(tok) << "\" after the " << nk << " keypoint" << (nk == 1 ? "" : "s")
             << " the header promises";
        return fail(path, what.str(), error, feats);
    }
    return true;
}

bool parse_list_stream(input_buffer& buf, const std::string& listname, std::vector<std::string>& names,
                       std::string& error) {
    names.clear();
    token_reader in(buf, max_list_name_length);
    std::string_view tok;
    for (;;) {
        switch (in.next(tok)) {
            case token_reader::token:
                names.emplace_back(tok);
                break;
            case token_reader::end:
                return true;
            case token_reader::too_long: {
                std::ostringstream what;
                what << listname << ": entry " << names.size() << " is longer than " << max_list_name_length
                     << " bytes";
                error = what.str();
                names.clear();
                return false;
            }
            case token_reader::read_error:
                error = listname + ": cannot be read (" + system_reason(buf.error_number()) + ")";
                names.clear();
                return false;
        }
    }
}

}  // namespace

bool parse_image_list(const char* data, std::size_t size, const std::string& listname,
                      std::vector<std::string>& names, std::string& error) {
    memory_input_buffer buf(data, size);
    return parse_list_stream(buf, listname, names, error);
}

bool read_image_list(const std::string& listname, std::vector<list_entry>& entries, std::ostream& skipped,
                     std::string& error, std::vector<std::string>* skipped_names, list_names rule) {
    entries.clear();
    if (skipped_names) skipped_names->clear();
    std::vector<std::string> names;
    if (!read_regular_file(listname, error,
                           [&](input_buffer& buf) { return parse_list_stream(buf, listname, names, error); }))
        return false;

    for (const std::string& name : names) {
        list_entry e;
        e.name = name;
        e.image_path = listed_image_path(listname, name, rule);
        e.key_path = key_file_path(listname, name, rule);
        // Existence only: the key file itself is opened once, when it is read.
        struct stat st;
        if (stat(e.key_path.c_str(), &st) == 0) {
            entries.push_back(std::move(e));
        } else if (errno == ENOENT || errno == ENOTDIR) {
            skipped << "[SKIP] Cannot find " << e.key_path << std::endl;
            if (skipped_names) skipped_names->push_back(name);
        } else {
            error = e.key_path + ": cannot be read (" + system_reason(errno) + ")";
            entries.clear();
            return false;
        }
    }
    return true;
}

bool read_key_file(const std::string& path, feature_set& feats, std::string& error) {
    feats.clear();
    bool not_regular = false;
    int error_number = 0;
    off_t size = 0;
    const int fd = open_regular_file(path, not_regular, error_number, size);
    if (fd < 0)
        return fail(path, not_regular ? "not a regular file" : "cannot be read (" + system_reason(error_number) + ")",
                    error, feats);
    fd_input_buffer buf(fd);
    return parse_key_stream(buf, static_cast<std::uint64_t>(size), path, feats, error);
}

bool parse_key_file(const char* data, std::size_t size, const std::string& name, feature_set& feats,
                    std::string& error) {
    memory_input_buffer buf(data, size);
    return parse_key_stream(buf, size, name, feats, error);
}

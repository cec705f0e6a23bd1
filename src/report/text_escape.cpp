/*
 * Encodes arbitrary byte strings for the places a report puts them: XML text and attributes, URLs,
 * JSON strings and base64 data. The XML and JSON encoders walk the input by utf8_length and put
 * U+FFFD in place of each byte that starts no valid sequence, so their output is well-formed UTF-8
 * whatever comes in. The URL encoder works byte by byte and needs no such check; href_from finds
 * the path and leaves the escaping to it.
 */
#include "report/text_escape.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const char* const replacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting at s[i], 0 if it is not one.
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned min = 0;
    unsigned code = 0;
    // ASCII, control bytes included, has length 1; the callers deal with those themselves.
    if (c < 0x80) return 1;
    // The lead byte gives the length, the top bits of the code and the smallest code that needs
    // this length. C3 A9 starts with code 3 and ends as 3 * 64 + 41 = 233, which is above 0x80 and
    // valid.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; code = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; code = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; code = c & 0x07; min = 0x10000; }
    else return 0;
    // Must come before the loop, which would otherwise read past the end of a cut sequence.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        code = (code << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, codes beyond Unicode and surrogates: E0 80 AF gives 0x2F, far below
    // the 0x800 that three bytes require.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    if (code == 0xFFFE || code == 0xFFFF) return 0;  // not XML characters
    return len;
}

}  // namespace

std::string xml_text(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 16);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_length(s, i);
        if (len == 0) {
            out += replacement;
            // Skips one byte only, so valid text right after a broken sequence survives: E2 41
            // becomes the replacement and "A".
            ++i;
            continue;
        }
        if (len > 1) {
            out.append(s, i, len);
            i += len;
            continue;
        }
        const char c = s[i++];
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // With both kinds of quote escaped, the result fits attributes in either.
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    out += replacement;
                else if (c == 0x7F)
                    out += replacement;
                else
                    out += c;
        }
    }
    return out;
}

std::string url_path(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        // Unsigned, so that the shift below gives an index from 0 to 15.
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += ch;
        } else {
            // A space becomes %20, and a "%" in a file name becomes %25, so it is not read as an
            // escape.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string href_from(const std::string& outdir, const std::string& path) {
    std::error_code ec1, ec2, ec3, ec4;
    // weakly_canonical accepts paths whose last parts do not exist; the output folder may not have
    // been created yet. From /r/out, /r/img/a.jpg becomes ../img/a.jpg.
    const fs::path target = fs::weakly_canonical(fs::absolute(path, ec1), ec2);
    const fs::path base = fs::weakly_canonical(fs::absolute(outdir, ec3), ec4);
    fs::path rel;
    if (!ec1 && !ec2 && !ec3 && !ec4) rel = target.lexically_relative(base);
    // rel is empty after an error or when no relative path exists; the link then uses the full
    // path.
    if (rel.empty()) return "file://" + url_path(target.generic_string());
    return url_path(rel.generic_string());
}

std::string json_string(const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_length(s, i);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (len > 1) {
            // U+2028 and U+2029 end a line in older JavaScript.
            if (len == 3 && s.compare(i, 2, "\xE2\x80") == 0 && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'))
                out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            else
                out.append(s, i, len);
            i += len;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i++]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string base64(const std::uint8_t* data, std::size_t n) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t k = 0;
    for (; k + 3 <= n; k += 3) {
        // Three bytes make 24 bits, read as four digits of 6 bits: 1, 2, 3 gives "AQID".
        const std::uint32_t v = (std::uint32_t(data[k]) << 16) | (std::uint32_t(data[k + 1]) << 8) | data[k + 2];
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    // One or two bytes are left, padded with zero bits: 1 alone gives "AQ==", and 1, 2 gives
    // "AQI=".
    if (k < n) {
        const std::uint32_t v = (std::uint32_t(data[k]) << 16) | (k + 1 < n ? std::uint32_t(data[k + 1]) << 8 : 0);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += k + 1 < n ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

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
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; code = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; code = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; code = c & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        code = (code << 6) | (cc & 0x3F);
    }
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
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string href_from(const std::string& outdir, const std::string& path) {
    std::error_code ec1, ec2, ec3, ec4;
    const fs::path target = fs::weakly_canonical(fs::absolute(path, ec1), ec2);
    const fs::path base = fs::weakly_canonical(fs::absolute(outdir, ec3), ec4);
    fs::path rel;
    if (!ec1 && !ec2 && !ec3 && !ec4) rel = target.lexically_relative(base);
    if (rel.empty()) return "file://" + url_path(target.generic_string());
    return url_path(rel.generic_string());
}

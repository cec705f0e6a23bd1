// Making outside text (image names, paths) safe inside HTML, SVG, URLs and the
// JSON data of a page's script, and base64 for the bytes of that data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Text for XML/HTML content and quoted attributes: markup characters become
// entities, and bytes that XML cannot carry (control characters, broken UTF-8)
// become U+FFFD, so that an odd file name cannot break the document.
std::string xml_text(const std::string& s);

// A path as a URL reference: every byte but letters, digits, "-._~/" is
// percent-encoded (so "#", "?", "%" and non-ASCII names still reach the file).
std::string url_path(const std::string& path);

// The image at path as a URL reference from the folder outdir (both relative
// to the working directory or absolute; outdir need not exist yet).
std::string href_from(const std::string& outdir, const std::string& path);

// A JSON string literal (quotes included) that is safe inside an HTML
// <script> element: "<", ">" and "&" are escaped too, so that no "</script>"
// or "<!--" can appear, and bytes that are not UTF-8 become U+FFFD.
std::string json_string(const std::string& s);

// Standard base64 (RFC 4648, with padding) of n bytes.
std::string base64(const std::uint8_t* data, std::size_t n);

// Pixel size of an image file, from its header only.
#pragma once

#include <string>

// True and the size when the file is an image stb can read (PNG, JPEG, GIF,
// BMP, PSD, PIC, PNM, HDR, TGA); false when it is missing or unreadable.
bool read_image_size(const std::string& path, int& width, int& height);

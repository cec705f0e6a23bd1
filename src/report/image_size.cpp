#include "image_size.h"

#include <stb/stb_image.h>

bool read_image_size(const std::string& path, int& width, int& height) {
    int w = 0, h = 0, comp = 0;
    if (!stbi_info(path.c_str(), &w, &h, &comp) || w <= 0 || h <= 0) return false;
    width = w;
    height = h;
    return true;
}

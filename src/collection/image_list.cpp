/*
 * Resets the caller's list, then lets read_image_list fill its images and its skipped names.
 */
#include "collection/image_list.h"

bool read_image_list_entries(const std::string& listname, image_list& list, std::ostream& err,
                             std::string& error) {
    list = image_list();
    return read_image_list(listname, list.images, err, error, &list.skipped, list_names::absolute_as_given);
}

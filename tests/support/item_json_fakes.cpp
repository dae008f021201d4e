/*
 * Answers a portal's item-resource requests from the items held in a FakePortal, and finds partly
 * written files on disk. Each route handler looks its item up with find, which copies the
 * resources and the export mode out of the organization, and builds the answer from that copy. The
 * export route packs the copy with make_resources_zip unless the mode or a lack of resources
 * selects another answer. part_files and wait_for_part_file stand apart from the routes and only
 * read a folder.
 */
#include "support/item_json_fakes.hpp"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <chrono>
#include <optional>
#include <thread>
#include <stdexcept>

namespace vellumir::testing {

std::string make_resources_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) throw std::runtime_error("zip buffer");
    // zip_close gives up the archive's reference to the buffer. The extra one taken here keeps the
    // finished bytes readable until zip_source_free below.
    zip_source_keep(buffer);
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error("zip open");
    for (const auto& [name, bytes] : entries) {
        // The final 0 leaves the bytes owned by the caller. libzip reads them when zip_close
        // writes the archive, so the entries must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        const auto index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error("zip add");
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    if (zip_close(za) < 0) throw std::runtime_error("zip close");
    std::string out;
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    const auto size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    out.resize(static_cast<std::size_t>(size));
    zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(buffer);
    zip_source_free(buffer);
    return out;
}

std::vector<std::filesystem::path> part_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error_code overloads a failure ends the walk instead of throwing: a missing folder
    // gives an empty list, and an error part-way keeps the paths found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != decltype(it)(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with(".vellumir-") && name.ends_with(".part")) out.push_back(it->path());
    }
    return out;
}

bool wait_for_part_file(const std::filesystem::path& folder, std::uintmax_t bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    do {
        for (const auto& temp : part_files(folder)) {
            std::error_code ec;
            // On failure file_size returns the largest uintmax_t, which would pass the size test.
            // Checking ec as well keeps a file that vanished since the walk from counting.
            if (std::filesystem::file_size(temp, ec) >= bytes && !ec) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

namespace {

// The item's resources and export mode, or nothing when the item is unknown.
struct ItemResources {
    std::vector<std::pair<std::string, std::string>> resources;
    std::string mode;
};

// The result owns copies, so a handler can go on using it after with_org has returned.
std::optional<ItemResources> find(FakePortal& portal, const std::string& id) {
    return portal.with_org([&](const FakeOrg& org) -> std::optional<ItemResources> {
        const auto* item = org.find_item(id);
        if (!item) return std::nullopt;
        return ItemResources{item->resources, item->resources_export};
    });
}

FakeResponse not_found() {
    auto r = FakeResponse::error(404, "Item does not exist or is inaccessible.");
    r.status = 404;
    return r;
}

}  // namespace

void install_item_json_routes(FakePortal& portal) {
    FakePortal* p = &portal;
    portal.add_route("POST", R"(/sharing/rest/content/items/([^/]+)/resources/(.+))", [p](const FakeRequest& req) {
        auto item = find(*p, req.matches.at(0));
        if (!item) return not_found();
        for (const auto& [name, bytes] : item->resources) {
            if (name != req.matches.at(1)) continue;
            // The content type follows from the bytes, not from the name: a resource holding just
            // "true" is served as JSON, an empty one as an octet stream.
            const bool is_json = nlohmann::json::accept(bytes);
            return FakeResponse::bytes(bytes, is_json ? "application/json" : "application/octet-stream");
        }
        return FakeResponse::error(400, "Resource does not exist or is inaccessible.");
    });
    portal.add_route("POST", R"(/sharing/rest/content/items/([^/]+)/resources)", [p](const FakeRequest& req) {
        auto item = find(*p, req.matches.at(0));
        if (!item) return not_found();
        auto list = nlohmann::json::array();
        for (const auto& [name, bytes] : item->resources)
            list.push_back({{"resource", name}, {"size", bytes.size()}, {"access", "inherit"}});
        // The whole list is one page whatever paging the request asks for, hence nextStart -1.
        return FakeResponse::json({{"total", list.size()}, {"start", 1}, {"num", list.size()}, {"nextStart", -1},
                                   {"resources", list}});
    });
    // This path also fits the single-resource pattern above, with "export" as the name, so check
    // how add_route ranks overlapping patterns before reordering the two.
    portal.add_route("POST", R"(/sharing/rest/content/items/([^/]+)/resources/export)", [p](const FakeRequest& req) {
        auto item = find(*p, req.matches.at(0));
        if (!item) return not_found();
        // The mode is tested before the resources, so a test can force a failure for an item that
        // has some. A mode not named here falls through to the zip.
        if (item->mode == "404") return not_found();
        if (item->mode == "none200") return FakeResponse::error(400, "Item does not have any resources.");
        if (item->mode == "none400") {
            auto r = FakeResponse::error(400, "Item doesn't have any resources.");
            r.status = 400;
            return r;
        }
        if (item->mode == "error") return FakeResponse::error(500, "Unable to export resources.");
        if (item->resources.empty()) return FakeResponse::error(400, "Item does not have any resources.");
        return FakeResponse::bytes(make_resources_zip(item->resources), "application/zip");
    });
}

}  // namespace vellumir::testing

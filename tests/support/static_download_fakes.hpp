#pragma once
// Item data answers for the static download route: per item, what its /data endpoint answers to
// the route's own requests and, apart, to the client-style item download (told by its
// User-Agent). Items without a scripted answer get the fake's built-in /data answer.

#include "support/fake_portal.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::testing {

struct DataAnswer {
    int status = 200;
    std::string content_type = "application/octet-stream";
    std::optional<std::string> disposition;  // the Content-Disposition header as sent, when any
    std::string body;

    static DataAnswer file(std::string body, std::string content_type, std::optional<std::string> disposition = {});
    // A file with `filename="<name>"`.
    static DataAnswer named(std::string body, const std::string& name, std::string content_type = "application/octet-stream");
    static DataAnswer json(const nlohmann::json& value);
    static DataAnswer no_file();                                 // "Item does not have a file"
    static DataAnswer export_pointer(const std::string& export_id);
    static DataAnswer metadata_stub(const std::string& export_id, const std::string& service_id);
    static DataAnswer sign_in_page();                            // an HTML sign-in page over 1 KB
};

// A small valid zip archive with one member (what .zip, .tpk, .vtpk and .mmpk files are made of).
std::string small_zip(const std::string& member = "data.txt", const std::string& content = "payload");

class StaticDataFake {
public:
    // Registers the /data endpoint on `portal`; the fake must outlive the portal's use of it.
    explicit StaticDataFake(FakePortal& portal);

    void set(const std::string& item_id, DataAnswer answer);      // the route's own requests
    void set_sdk(const std::string& item_id, DataAnswer answer);  // the item download's requests
    // User-Agents of the /data requests for one item, in order.
    std::vector<std::string> agents(const std::string& item_id) const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::map<std::string, DataAnswer> rest, sdk;
        std::map<std::string, std::vector<std::string>> agents;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace vellumir::testing

#include "support/static_download_fakes.hpp"

#include <cstdint>

namespace vellumir::testing {

DataAnswer DataAnswer::file(std::string body, std::string content_type, std::optional<std::string> disposition) {
    return {.status = 200, .content_type = std::move(content_type), .disposition = std::move(disposition), .body = std::move(body)};
}

DataAnswer DataAnswer::named(std::string body, const std::string& name, std::string content_type) {
    return file(std::move(body), std::move(content_type), "attachment; filename=\"" + name + "\"");
}

DataAnswer DataAnswer::json(const nlohmann::json& value) { return file(value.dump(), "application/json; charset=utf-8"); }

DataAnswer DataAnswer::no_file() {
    return json({{"error", {{"code", 400}, {"message", "Item does not have a file."}, {"details", nlohmann::json::array()}}}});
}

DataAnswer DataAnswer::export_pointer(const std::string& export_id) { return json({{"exportItemId", export_id}}); }

DataAnswer DataAnswer::metadata_stub(const std::string& export_id, const std::string& service_id) {
    return json({{"exportItemId", export_id}, {"serviceItemId", service_id}});
}

DataAnswer DataAnswer::sign_in_page() {
    std::string page = "<!DOCTYPE html>\n<html><head><title>Sign In</title></head><body><form action=\"/login\">";
    while (page.size() < 2048) page += "<input type=\"hidden\" name=\"pad\" value=\"0123456789\">";
    page += "</form></body></html>";
    return file(page, "text/html; charset=utf-8");
}

namespace {
void put16(std::string& out, unsigned v) { out.push_back(char(v & 0xff)), out.push_back(char((v >> 8) & 0xff)); }
void put32(std::string& out, unsigned long v) { put16(out, unsigned(v & 0xffff)), put16(out, unsigned((v >> 16) & 0xffff)); }
std::uint32_t crc32_of(const std::string& data) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}
}  // namespace

std::string small_zip(const std::string& member, const std::string& content) {
    const auto crc = crc32_of(content);
    std::string out = "PK\x03\x04";
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, content.size()), put32(out, content.size());
    put16(out, unsigned(member.size())), put16(out, 0);
    out += member + content;
    const auto cd = out.size();
    out += "PK\x01\x02";
    put16(out, 20), put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, content.size()), put32(out, content.size());
    put16(out, unsigned(member.size())), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    put32(out, 0), put32(out, 0);
    out += member;
    const auto cd_size = out.size() - cd;
    out += "PK\x05\x06";
    put16(out, 0), put16(out, 0), put16(out, 1), put16(out, 1);
    put32(out, cd_size), put32(out, cd), put16(out, 0);
    return out;
}

StaticDataFake::StaticDataFake(FakePortal& portal) {
    std::weak_ptr<Shared> weak = shared_;
    portal.add_route("*", R"(/sharing/rest/content/items/([^/]+)/data)", [weak](const FakeRequest& req) -> FakeResponse {
        auto shared = weak.lock();
        if (!shared) return FakeResponse::error(500, "fake gone");
        const auto& id = req.matches.at(0);
        std::optional<DataAnswer> answer;
        {
            std::lock_guard lock(shared->mutex);
            shared->agents[id].push_back(req.user_agent);
            auto& table = req.user_agent.rfind("vellumir-item-download", 0) == 0 ? shared->sdk : shared->rest;
            if (auto it = table.find(id); it != table.end()) answer = it->second;
            else if (auto r = shared->rest.find(id); r != shared->rest.end()) answer = r->second;
        }
        if (!answer) return FakeResponse::error(400, "Item does not exist or is inaccessible.");
        FakeResponse r;
        r.status = answer->status;
        r.body = req.method == "HEAD" ? std::string() : answer->body;
        r.content_type = answer->content_type;
        if (answer->disposition) r.headers.emplace_back("Content-Disposition", *answer->disposition);
        return r;
    });
}

void StaticDataFake::set(const std::string& item_id, DataAnswer answer) {
    std::lock_guard lock(shared_->mutex);
    shared_->rest[item_id] = std::move(answer);
}

void StaticDataFake::set_sdk(const std::string& item_id, DataAnswer answer) {
    std::lock_guard lock(shared_->mutex);
    shared_->sdk[item_id] = std::move(answer);
}

std::vector<std::string> StaticDataFake::agents(const std::string& item_id) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->agents.find(item_id);
    return it == shared_->agents.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace vellumir::testing

// The item JSON route's work on a large document: writing a generated Dashboard of about 30 MB as
// its one-line JSON file, then reading its map dependencies back from that file, against a plain
// nlohmann::json::parse of the same text. Limits: 4x the time, 2x the peak memory growth.
//   bench_item_json [megabytes]

#include "proc_memory.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "harvest/item_json/item_json_deps.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace vellumir;
namespace fs = std::filesystem;

// Widgets that name their map directly, by reference, and map objects the references point at,
// with some non-ASCII text, until the document reaches `bytes`.
std::string dashboard_text(std::size_t bytes) {
    std::string widgets;
    std::string maps;
    for (int i = 0; widgets.size() + maps.size() < bytes; ++i) {
        const auto id = fmt::format("{:032x}", i);
        if (i) {
            widgets += ',';
            maps += ',';
        }
        widgets += fmt::format(
            R"({{"type":"mapWidget","id":"w{0}","name":"Übersicht {0}","mapRef":"m{0}","itemId":"{1}",)"
            R"("legend":{{"visible":true,"layers":[1,2,3]}},"style":{{"color":[12,34,56,0.5]}}}})",
            i, id);
        maps += fmt::format(R"({{"id":"m{0}","type":"webmap","itemId":"{1}","title":"Karte {0}"}})", i, id);
    }
    return R"({"version":27,"desktopView":{"widgets":[)" + widgets + R"(]},"maps":[)" + maps + "]}";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 30.0;
    const std::string text = dashboard_text(static_cast<std::size_t>(megabytes * 1024 * 1024));
    const fs::path dir = fs::temp_directory_path() / fmt::format("bench-item-json-{}", ::getpid());
    fs::create_directories(dir);

    // Baseline: one parse of the text.
    bench::reset_peak();
    long before = bench::status_kb("VmRSS");
    auto start = std::chrono::steady_clock::now();
    double base_time = 0;
    long base_growth = 0;
    {
        const auto parsed = nlohmann::json::parse(text);
        base_time = seconds_since(start);
        base_growth = bench::status_kb("VmHWM") - before;
    }

    // The route holds the document it fetched; measured is what it does with it next.
    const auto app_json = nlohmann::ordered_json::parse(text);
    auto state = std::make_shared<BackupState>();
    state->get_dependencies = true;
    PortalItem item;
    item.id = "0123456789abcdef0123456789abcdef";
    item.type = "Dashboard";
    const std::string title = "Large Dashboard";
    const auto path = (dir / (title + "_" + item.id + ".json")).string();

    bench::reset_peak();
    before = bench::status_kb("VmRSS");
    start = std::chrono::steady_clock::now();
    {
        const auto line = json_dumps(app_json, JsonDumpOptions{.keep_non_ascii = true});
        std::ofstream(path, std::ios::binary).write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    harvest::item_json::extract_dependencies(state, item, title, app_json, dir.string(), path);
    const double route_time = seconds_since(start);
    const long route_growth = bench::status_kb("VmHWM") - before;

    const auto maps = state->webapp_map_dict.with([&](const auto& m) { return m.at(item.id).size(); });
    std::printf("document: %.1f MB, dependency text: %.1f MB\n", static_cast<double>(text.size()) / 1048576.0,
                static_cast<double>(maps) / 1048576.0);
    std::printf("json::parse: %.3f s, peak growth %.1f MB\n", base_time, static_cast<double>(base_growth) / 1024.0);
    std::printf("JSON file + dependencies: %.3f s, peak growth %.1f MB\n", route_time,
                static_cast<double>(route_growth) / 1024.0);
    const double time_ratio = route_time / base_time;
    const double memory_ratio = static_cast<double>(route_growth) / static_cast<double>(base_growth);
    std::printf("ratios: time %.2fx (limit 4x), peak memory growth %.2fx (limit 2x)\n", time_ratio, memory_ratio);
    fs::remove_all(dir);
    return time_ratio <= 4.0 && memory_ratio <= 2.0 ? 0 : 1;
}

// vellumir-sample-geodata: writes the sample organization's geodata and the file checks' cases
// with GDAL (see support/sample_geodata.hpp) into a folder of the build tree, then a stamp file. Folders made
// by an earlier build for the same plans are kept; those of plans the organization no longer has
// are removed.

#include "support/fake_org.hpp"
#include "support/sample_geodata.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// Plans everything first, clears stale folders, then lets threads write the sets; a failure ends
// in exit code 1 with no stamp written.
int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace vellumir::testing;
    CLI::App app{"Writes the sample organization's geodata with GDAL"};
    fs::path org_file, out_dir, stamp;
    std::string ogr2ogr = "ogr2ogr", ogrinfo = "ogrinfo";
    unsigned jobs = 4;
    app.add_option("--org", org_file, "organization fixture (JSON)")->required();
    app.add_option("--out", out_dir, "folder of the geodata sets")->required();
    app.add_option("--stamp", stamp, "file written when every set is in place");
    app.add_option("--ogr2ogr", ogr2ogr, "the ogr2ogr program");
    app.add_option("--ogrinfo", ogrinfo, "the ogrinfo program");
    app.add_option("--jobs", jobs, "sets written at once")->check(CLI::Range(1u, 64u));
    CLI11_PARSE(app, argc, argv);

    try {
        auto plans = organization_geodata(FakeOrg::load(org_file));
        for (const auto& [name, plan] : geodata_check_cases()) plans.push_back(plan);
        fs::create_directories(out_dir);
        std::set<fs::path> wanted;
        // Uses the same function as write_geodata, so the paths compare equal. Whatever else is a
        // folder here goes, including ".tmp-" folders left by a failed run.
        for (const auto& plan : plans) wanted.insert(geodata_folder(out_dir, plan));
        for (const auto& entry : fs::directory_iterator(out_dir))
            if (entry.is_directory() && !wanted.count(entry.path())) fs::remove_all(entry.path());

        std::atomic<std::size_t> next{0};
        std::mutex failure_mutex;
        std::string failure;
        std::vector<std::thread> workers;
        // No more threads than plans are started.
        for (unsigned w = 0; w < std::min<std::size_t>(jobs, plans.size()); ++w)
            workers.emplace_back([&] {
                // The atomic increment hands each index to one worker only.
                for (std::size_t i; (i = next++) < plans.size();) {
                    try {
                        write_geodata(out_dir, plans[i], ogr2ogr, ogrinfo);
                    } catch (const std::exception& e) {
                        // An exception leaving a thread would end the program, so the first
                        // message is kept for main. Moving `next` to the end stops the others
                        // after their current set.
                        std::lock_guard lock(failure_mutex);
                        if (failure.empty()) failure = e.what();
                        next = plans.size();
                    }
                }
            });
        // Joining first makes it valid to read `failure` without the lock.
        for (auto& w : workers) w.join();
        if (!failure.empty()) throw std::runtime_error(failure);
        // Reached only when no worker failed, so the stamp vouches for every set.
        if (!stamp.empty()) std::ofstream(stamp) << plans.size() << " geodata sets\n";
    } catch (const std::exception& e) {
        std::cerr << "vellumir-sample-geodata: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

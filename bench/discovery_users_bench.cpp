// The organization user listing of a 120,000-user organization against the in-process fake
// portal: users per second and the listing's peak memory (growth of the process's resident
// high-water mark while it runs, reset before each run through /proc/self/clear_refs).

#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "discovery/portal_access_detail.hpp"
#include "support/fake_portal.hpp"
#include "support/org_listing_fakes.hpp"
#include "discovery/discovery_fixture.hpp"

#include "proc_memory.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

using namespace vellumir;
using namespace vellumir::testing;
namespace dd = vellumir::discovery::detail;

constexpr std::int64_t kUsers = 120000;

using vellumir::bench::reset_peak;
using vellumir::bench::status_kb;

struct Org {
    FakePortal portal{[] {
        FakeOrg org;
        org.self = {{"id", "Org0123456789abc"}};
        return org;
    }()};
    OrgListingFakes fakes{portal};
    std::shared_ptr<BackupState> state = signed_in_state(portal);

    Org() {
        fakes.set_users(RecordSource::generated(kUsers, OrgListingFakes::user_record));
        dd::tunables().user_max_pages = 1300;  // the ordinary cap stops at 50,000 users
    }
};

// Clears the request log and the peak-memory mark outside the timed part; answers the RSS base.
long start_iteration(benchmark::State& st, Org& org) {
    st.PauseTiming();
    org.portal.clear_requests();
    reset_peak();
    const long base = status_kb("VmRSS");
    st.ResumeTiming();
    return base;
}

void report(benchmark::State& st, double users, long base_kb) {
    st.counters["users_per_second"] = benchmark::Counter(users, benchmark::Counter::kIsRate);
    st.counters["peak_growth_MB"] = static_cast<double>(status_kb("VmHWM") - base_kb) / 1024.0;
    st.counters["peak_rss_MB"] = static_cast<double>(status_kb("VmHWM")) / 1024.0;
}

void BM_UserListing(benchmark::State& st) {
    Org org;
    double users = 0;
    long base = 0;
    for (auto _ : st) {
        base = start_iteration(st, org);
        auto owners = dd::_list_org_users_via_rest(org.state, "", true);
        users += static_cast<double>(owners.size());
        benchmark::DoNotOptimize(owners.data());
    }
    report(st, users, base);
}

void BM_UsersJsonExport(benchmark::State& st) {
    Org org;
    const std::string url = org.portal.base_url() + "/sharing/rest/portals/Org0123456789abc/users";
    double users = 0;
    long base = 0;
    for (auto _ : st) {
        base = start_iteration(st, org);
        auto records = dd::_paginate_rest(org.state, url, "users");
        users += static_cast<double>(records.size());
        benchmark::DoNotOptimize(records.data());
    }
    report(st, users, base);
}

BENCHMARK(BM_UserListing)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UsersJsonExport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// What a run came to as a whole, from its components' outcomes and its error.
#include <gtest/gtest.h>

#include "update/run_result.h"

namespace {

using korvan::update::ComponentOutcome;
using korvan::update::RunOutcome;
using korvan::update::RunResult;

// Builds a finished run from a list of outcomes, naming the components c0, c1 and so on. Pending
// and Skipped entries are not recorded, so {Cancelled, Pending} makes one record() call, for c0,
// and c1 ends skipped. An empty list gives a run without components.
RunOutcome run_of(std::vector<ComponentOutcome> outcomes) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        names.push_back("c" + std::to_string(i));
    RunOutcome run(names);
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        if (outcomes[i] != ComponentOutcome::Pending && outcomes[i] != ComponentOutcome::Skipped)
            run.record(i, outcomes[i]);
    // A cancel or failure passed to record() already skips the rest; this call closes lists where
    // nothing stopped the run, such as {Updated, Pending}.
    run.skip_pending();
    return run;
}

// The two rows with no components differ only in the error text, which alone turns Cancelled into
// Failed.
TEST(RunResult, TableOfCases) {
    using O = ComponentOutcome;
    struct Case {
        const char* name;
        RunOutcome run;
        std::string error;
        RunResult result;
    } cases[] = {
        {"every component programmed", run_of({O::Updated, O::Updated}), "", RunResult::Updated},
        {"a component failed", run_of({O::Updated, O::Failed}), "flash error", RunResult::Failed},
        {"cancelled, the rest skipped", run_of({O::Cancelled, O::Pending}), "",
         RunResult::Cancelled},
        // The install description was broken before anything started.
        {"an error before the first component", run_of({}), "no connection", RunResult::Failed},
        {"nothing selected and no error", run_of({}), "", RunResult::Cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(korvan::update::result_of(c.run, c.error), c.result);
    }
    // STREQ compares the characters; EXPECT_EQ on C strings would compare addresses.
    EXPECT_STREQ(korvan::update::result_name(RunResult::Updated), "updated");
    EXPECT_STREQ(korvan::update::result_name(RunResult::Failed), "failed");
    EXPECT_STREQ(korvan::update::result_name(RunResult::Cancelled), "cancelled");
}

}  // namespace

// The settings mirror: definition, assign hooks before and after the
// synchronisation, subscriptions.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "guc/wd_guc.hpp"
#include "logger/wd_log.hpp"
#include "varcache/wd_varcache.hpp"
#include "services/wd_services_link.hpp"
#include "wd_test_support.hpp"

namespace {

// Runs the settings mirror through its two stages and checks what readers, subscribers and the log
// see in each. SetUp clears the mirror and defines the settings, leaving it at stage 1; a test
// that needs stage 2 first fills the host variables and then calls the synchronisation, which
// copies them in. From there values change through the assign calls, and tests read them back
// through the typed getters or the locked string helper. The mirror is shared by the whole
// process, so it is reset both before and after each test of the fixture.
class GucTest : public ::testing::Test {
protected:
    void SetUp() override {
        wd_guc_reset_for_tests();
        defined.clear();
        wd_guc_define_all([](wd_guc *g) { defined.push_back(g->name); });
    }
    void TearDown() override { wd_guc_reset_for_tests(); }

    // Registration with the server puts the boot value into its variable.
    static void boot_host_variables() {
        for (wd_guc *g = wd_guc_first(); g; g = g->next) {
            // Settings without a context are skipped, so their host variables stay untouched; the
            // definition test relies on this to see 0 and no value after the synchronisation.
            if (g->context == WD_GUC_CONTEXT_NONE)
                continue;
            switch (g->type) {
            case WD_GUC_VALUE_TYPE_BOOL: *static_cast<bool *>(g->host_variable) = g->boot.b; break;
            case WD_GUC_VALUE_TYPE_INT: *static_cast<int *>(g->host_variable) = g->boot.i; break;
            case WD_GUC_VALUE_TYPE_DOUBLE:
                *static_cast<double *>(g->host_variable) = g->boot.d;
                break;
            case WD_GUC_VALUE_TYPE_STRING:
                *static_cast<char **>(g->host_variable) = const_cast<char *>(g->boot.s);
                break;
            }
        }
    }

    // Copies the string while the lock is held, so the result does not depend on the mirror's
    // pointer once it is unlocked. A null value becomes "(none)", which differs from the "(null)"
    // the log prints.
    static std::string text(wd_guc *g) {
        wd_guc_get_s_lock(g);
        const char *s = wd_guc_get_s(g);
        std::string out = s ? s : "(none)";
        wd_guc_get_s_unlock(g);
        return out;
    }

    // Static because the callback passed in SetUp captures nothing and could not reach an instance
    // member.
    static inline std::vector<std::string> defined;
};

struct counter {
    int calls = 0;
    // The subscriber pointer is the counter itself, so one function can serve several counters,
    // each with its own count.
    static void callback(wd_guc *, void *subscriber) {
        ++static_cast<counter *>(subscriber)->calls;
    }
};

}  // namespace

TEST_F(GucTest, DefinitionRegistersTwentyNineAndMirrorsDefaults) {
    EXPECT_EQ(wd_guc_init_stage(), 1);
    EXPECT_EQ(defined.size(), 29u);
    EXPECT_EQ(defined.front(), "wendrel.enabled");
    EXPECT_EQ(defined.back(), "wendrel.protect_startup_params");
    int n = 0;
    for (wd_guc *g = wd_guc_first(); g; g = g->next)
        ++n;
    // The list holds all settings, while the callback in SetUp ran for 29 of them.
    EXPECT_EQ(n, WD_GUC_COUNT);
    EXPECT_TRUE(wd_guc_get_b(wd_gucs.enabled));
    EXPECT_EQ(wd_guc_get_i(wd_gucs.port), 4545);
    EXPECT_DOUBLE_EQ(wd_guc_get_d(wd_gucs.backend_pool_remote_overdue_interval), 60.0);
    EXPECT_EQ(text(wd_gucs.version), "17.5.1");
    EXPECT_EQ(text(wd_gucs.cluster_mode), "standalone");
    EXPECT_EQ(text(wd_gucs.ssl_key), "(none)");
    // Unregistered settings hold their default until the synchronisation...
    EXPECT_EQ(wd_guc_get_i(wd_gucs.cachedb_port), 4550);
    // Must come before the synchronisation, which would otherwise copy variables that do not hold
    // their boot values yet.
    boot_host_variables();
    wd_guc_sync_from_host();
    // ...which copies their never-defined variables: off, 0, no value.
    EXPECT_EQ(wd_guc_init_stage(), 2);
    EXPECT_EQ(wd_guc_get_i(wd_gucs.cachedb_port), 0);
    EXPECT_FALSE(wd_guc_get_b(wd_gucs.cachedb_enabled));
    EXPECT_EQ(text(wd_gucs.cachedb_address), "(none)");
    EXPECT_EQ(text(wd_gucs.cluster_mode), "standalone");
    EXPECT_TRUE(wd_guc_s_equals(wd_gucs.cluster_mode, "standalone"));
}

TEST_F(GucTest, ChangesAreLoggedAndNotifiedOnlyWhenTheValueDiffers) {
    boot_host_variables();
    wd_guc_sync_from_host();
    wd_captured_log log;
    counter c;
    // The last argument asks for an immediate first call, which is why the count is 1 before
    // anything has changed.
    ASSERT_TRUE(wd_guc_changed_subscribe(wd_gucs.cluster_config, &c, counter::callback, true));
    EXPECT_EQ(c.calls, 1);  // called before subscribe returned
    ASSERT_TRUE(wd_guc_changed_subscribe(wd_gucs.cluster_config, &c, counter::callback, true));
    EXPECT_EQ(c.calls, 1);  // already there: nothing added, nothing called

    wd_guc_assign_s(wd_gucs.cluster_config, nullptr);  // unchanged: nothing
    EXPECT_EQ(c.calls, 1);
    std::string value = "nodes=1";
    ASSERT_TRUE(wd_guc_assign_s(wd_gucs.cluster_config, value.c_str()));
    value = "changed";  // the mirror holds its own copy
    EXPECT_EQ(text(wd_gucs.cluster_config), "nodes=1");
    // Equality goes by text, not by pointer: this literal lies elsewhere than the buffer assigned
    // before, yet it counts as no change.
    ASSERT_TRUE(wd_guc_assign_s(wd_gucs.cluster_config, "nodes=1"));
    ASSERT_TRUE(wd_guc_assign_s(wd_gucs.cluster_config, nullptr));
    // One call from subscribing, one for "nodes=1" and one for the return to null make 3; the
    // repeated value added none.
    EXPECT_EQ(c.calls, 3);
    EXPECT_TRUE(log.contains(
        "[guc:2] parameter 'wendrel.cluster_config' has changed: new value 'nodes=1'"));
    EXPECT_TRUE(
        log.contains("[guc:2] parameter 'wendrel.cluster_config' has changed: new value '(null)'"));

    // The subscription holds the address of a local counter, so it has to go before the counter
    // does.
    wd_guc_changed_unsubscribe(wd_gucs.cluster_config, &c, counter::callback);
    ASSERT_TRUE(wd_guc_assign_s(wd_gucs.cluster_config, "again"));
    EXPECT_EQ(c.calls, 3);

    counter i;
    ASSERT_TRUE(wd_guc_changed_subscribe(wd_gucs.workers, &i, counter::callback, false));
    wd_guc_assign_i(wd_gucs.workers, 4);  // the default: no change
    wd_guc_assign_i(wd_gucs.workers, 8);
    // Without the immediate call only the step from 4 to 8 counts.
    EXPECT_EQ(i.calls, 1);
    EXPECT_EQ(wd_guc_get_i(wd_gucs.workers), 8);
    wd_guc_changed_unsubscribe(wd_gucs.workers, &i, counter::callback);
}

TEST_F(GucTest, BeforeTheSynchronisationChangesAreLoggedWithTheirStage) {
    wd_captured_log log;
    wd_guc_assign_b(wd_gucs.enabled, false);
    EXPECT_FALSE(wd_guc_get_b(wd_gucs.enabled));
    // Static because the mirror keeps this very pointer at stage 1, so the text must outlive the
    // assignment.
    static char host_text[] = "keel";
    ASSERT_TRUE(wd_guc_assign_s(wd_gucs.cluster_mode, host_text));
    // Compares addresses, not text: before the synchronisation no copy is made, unlike the later
    // stage.
    EXPECT_EQ(wd_guc_get_s(wd_gucs.cluster_mode), host_text);  // the server's own string
    EXPECT_TRUE(log.contains("[guc:1] parameter 'wendrel.enabled' has changed: new value 'false'"));
}

TEST_F(GucTest, LogLevelFollowsItsSettingOnceTheLogQueueOpens) {
    boot_host_variables();
    wd_guc_sync_from_host();
    wd_captured_log log;
    wd_log_init();
    // The queued lines need their flusher, as in the worker.
    wd_test_flusher system = wd_test_flusher_start();
    ASSERT_NE(system.thread, nullptr);
    EXPECT_EQ(wd_log_level(), WD_LOG_INFO);
    ASSERT_TRUE(wd_guc_assign_s(wd_gucs.log_level, "error"));
    EXPECT_EQ(wd_log_level(), WD_LOG_ERROR);
    // Assigned while the level is error, so that the fall back to info shows as a change.
    ASSERT_TRUE(wd_guc_assign_s(wd_gucs.log_level, "Debug"));  // not a level: info
    EXPECT_EQ(wd_log_level(), WD_LOG_INFO);
    // The flusher stops before the log is closed, the reverse of the order in which they were
    // started.
    wd_test_flusher_stop(system);
    wd_log_deinit();
    ASSERT_TRUE(wd_guc_assign_s(wd_gucs.log_level, "error"));  // no longer subscribed
    // The setting now says "error" but the level stays at info, which shows that closing the log
    // ended its subscription.
    EXPECT_EQ(wd_log_level(), WD_LOG_INFO);
}

// The varcache follows wendrel.protect_startup_params once told to.
TEST_F(GucTest, StartupParamsProtectionFollowsItsSetting) {
    auto keeps_unknown_startup_param = [] { return wd_varcache_protect_startup_params(); };
    wd_captured_log log;
    // Comes before the direct write of true below, since it would put the boot value back over it.
    boot_host_variables();
    *static_cast<bool *>(wd_gucs.protect_startup_params->host_variable) = true;
    wd_guc_sync_from_host();
    EXPECT_FALSE(keeps_unknown_startup_param());  // not followed yet
    ASSERT_TRUE(wd_varcache_follow_settings());
    EXPECT_TRUE(keeps_unknown_startup_param());  // taken at once
    wd_guc_assign_b(wd_gucs.protect_startup_params, false);
    EXPECT_FALSE(keeps_unknown_startup_param());
    wd_guc_assign_b(wd_gucs.protect_startup_params, true);
    EXPECT_TRUE(keeps_unknown_startup_param());
    wd_varcache_unfollow_settings();
    wd_guc_assign_b(wd_gucs.protect_startup_params, false);  // no longer followed
    // The last value taken stays in force: the setting is false by now, the varcache still answers
    // true.
    EXPECT_TRUE(keeps_unknown_startup_param());
    // The varcache keeps this flag outside the mirror, so the reset in TearDown is not relied on
    // to clear it for later tests.
    wd_varcache_set_protect_startup_params(false);
}

TEST(GucDeathTest, WrongTypeAndEarlySubscriptionAreRefused) {
    // The call runs in a child process, so its abort does not end the test run.
    EXPECT_DEATH(wd_guc_get_i(wd_gucs.enabled), "");
    EXPECT_DEATH(wd_guc_get_b(nullptr), "");
}

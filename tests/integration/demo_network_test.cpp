// The demo network that scripts/demo runs must stay installable by the real installer: every
// server's build, from Java to the build files.
#include "demo_network.h"

#include <gtest/gtest.h>

#include "fake_game.h"
#include "install/java.h"
#include "install/neoforge.h"
#include "install/sync.h"
#include "install/vanilla.h"
#include "install_run.h"
#include "util/paths.h"

using testing_support::DemoNetwork;
using testing_support::InstallRun;

TEST(DemoNetwork, EveryBuildInstalls) {
    DemoNetwork demo({testing_support::fake_game_jar(), testing_support::fake_game_class});
    // With an empty list the loop below would check nothing and still pass.
    ASSERT_EQ(demo.servers().size(), 3u);
    for (const auto& server : demo.servers()) {
        // A failed ASSERT ends the whole test, leaving later servers unchecked, so the trace names
        // the slug it stopped at.
        SCOPED_TRACE(server["slug"].get<std::string>());
        const auto& manifest = demo.manifest(server["slug"].get<std::string>());
        InstallRun run;
        // Java and vanilla come first because ensure_neoforge takes both results; each is asserted
        // before it is dereferenced.
        auto java = install::ensure_java(run.ctx, manifest, "");
        ASSERT_TRUE(java) << java.error();
        // The runtime comes from the network's CDN, not from the machine.
        EXPECT_TRUE(java->string().starts_with(util::app_dir().string())) << java->string();
        auto vanilla = install::ensure_vanilla(run.ctx, manifest);
        ASSERT_TRUE(vanilla) << vanilla.error();
        EXPECT_EQ(vanilla->libraries.size(), 2u);
        // The loader is chosen per manifest: a build whose loader is not "neoforge" skips the next
        // step and goes straight to its build files.
        const auto [loader, version] = install::effective_loader(manifest, false);
        if (loader == "neoforge") {
            auto installed = install::ensure_neoforge(run.ctx, manifest, version, *vanilla, *java);
            ASSERT_TRUE(installed) << installed.error();
        }
        const auto instance = util::instance_dir(server["slug"].get<std::string>());
        std::filesystem::create_directories(instance);
        auto report = install::sync_build_files(run.ctx, manifest, instance, {});
        ASSERT_TRUE(report) << report.error();
        // The name contains a space, so this also shows that such a path survives the sync
        // unchanged.
        EXPECT_TRUE(std::filesystem::exists(instance / "resourcepacks/Duskmere Pack.zip"));
    }
}

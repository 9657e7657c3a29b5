#pragma once
// App with its members opened up for tests, and private folders for the log
// and the cache of a test.
#include <wx/wizard.h>

#include <cstdlib>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "wizard/gui.h"

namespace korvan::test {

class TestApp : public App {
public:
    using App::App;
    using App::m_open_in_browser;
    using App::m_pages;
    using App::m_trust_config_dir;
    using App::m_trusted_keys;
    using App::m_wizard;

    // A wizard as start-up makes it, for building pages without running OnInit.
    void MakeWizard() { m_wizard = new wxWizard(nullptr, wxID_ANY, "test"); }
    ~TestApp() override {
        if (m_wizard)
            m_wizard->Destroy();
    }
};

// Points the temporary directory (TMPDIR) and the user's state and cache
// folders (XDG_STATE_HOME, XDG_CACHE_HOME) into one fresh folder, so that the
// log and the cache of a test stay apart from everything else.
class PrivateTemp {
public:
    const TempDir& dir() const { return m_dir; }
    std::filesystem::path state_home() const { return m_dir / "state"; }
    std::filesystem::path cache_home() const { return m_dir / "cache"; }

private:
    TempDir m_dir{"korvan-app"};
    ScopedEnv m_tmp{"TMPDIR", m_dir.path().string()};
    ScopedEnv m_state{"XDG_STATE_HOME", state_home().string()};
    ScopedEnv m_cache{"XDG_CACHE_HOME", cache_home().string()};
};

}  // namespace korvan::test

#include "ui/app/service_view.h"

// Until the service sends its own, the copy holds no blocklist, no rules
// and no entries: the defaults of a new configuration are the service's to
// give, and this copy is never sent.
Config InitialConfigCopy() {
    Config config;
    config.log_allowed_apps.clear();
    config.blocklists.clear();
    config.custom_blocklist.clear();
    config.presets_version = 0;
    config.apps.clear();
    config.rules.clear();
    config.modules.clear();
    return config;
}

ServiceView::ServiceView() : config(InitialConfigCopy()) {}

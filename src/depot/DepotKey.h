#pragma once

#include "depot/Minisign.h"
#include "platform/Settings.h"

#include <QString>
#include <optional>

namespace vela {

// The key the depot's file list must be signed with. A key compiled into the build comes first and
// cannot be turned off by the settings; without one, DepotPublicKey. No key only when neither is
// there at all: a value that is there but unusable is a problem, never "unsigned is fine".
struct DepotKeyChoice {
    std::optional<minisign::PublicKey> key;
    QString problem; // for the user; set, no job may run
};

DepotKeyChoice depotKeyOf(const Settings &settings);

} // namespace vela

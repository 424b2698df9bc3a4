#pragma once

// Playing the host: the settings a host has made before it starts the client, the relay's pauses,
// and outages of the in-process service.

#include "Options.h"

namespace qoflags {

void setUpHost(const Options& options);

// The relay pauses a failing SDK thread; each pause is shown as it starts (a length that repeats
// in a row, once), and waited out unless `quick`.
void announcePauses(bool quick);

// Says how often the last pause length repeated since it was shown, if it did.
void reportRepeatedPauses();

// Takes the in-process service down now, and brings it back after the outage the options give.
void scheduleOutage(const Options& options);

}  // namespace qoflags

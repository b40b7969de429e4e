// eventlog=1: the TCG2 protocol's GetEventLog (format 2) called before the
// image starts, as an operating-system loader calls it: from then on the
// firmware also logs every event into its final-events table ("efiloader:
// GetEventLog status=... location=... last=... truncated=...").
#pragma once

void read_tcg2_event_log();

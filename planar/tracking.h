// Panel identity across frames. Each detected panel of the previous frame
// claims at most one current panel with the same code whose regions lie
// near its predicted region positions (a one-to-one assignment of the
// regions); the claimed panel inherits its uid and interaction area and gets
// a pose prediction. A previous panel left without a counterpart is carried
// into the current frame by assigning its regions to the frame's fiducial
// candidates directly: homographies and pose are recomputed from those
// pairs, lost dots and fiducials are looked for again, and the panel is
// flagged tracked (PLANAR_TRACKED). Panels still without a uid take a new
// one.
//
// The distance gate scales with the image: 50 pixels at 384 rows.
#pragma once

#include <cstdint>
#include <mutex>

#include "planar/detection.h"
#include "planar/records.h"

namespace orbel {

// Held while uids and interaction areas are handed over; the interaction
// area setters take it from the host's thread.
extern std::mutex interact_area_mutex;

// Find-planars flags read: FIND_NO_TRACKING (no matching and no carrying:
// every panel a new uid) and FIND_DAMP_PANELS (FilterPanelMotion on each
// re-found panel).
//
// The whole step, under interact_area_mutex (released on every exit). 0 or a
// positive code of the last carrying step; negative on failure.
int32_t MatchAndTrackPlanars(DetectionFrame* current, const DetectionFrame* previous, uint32_t flags,
                             int32_t* uid_counter);

// Uid hand-over from previous to current panels. 0 or a negative code.
int32_t MatchPlanars(DetectionFrame* current, const DetectionFrame* previous, uint32_t flags);

// Carries the previous panels that were not re-found. 0, a positive code of
// the last failed step, or a negative code.
int32_t TrackPlanars(DetectionFrame* current, const DetectionFrame* previous);

// Looks among the candidates for the record's fiducials and dots that it
// does not hold yet (block_bytes: bytes per header block, which places the
// outer fiducials); each one found is marked used and appended to the
// record (at most kMaxPanelRegions). Returns the number appended.
int32_t ReviveDots(int32_t block_bytes, Morva_RegionList* candidates, PlanarRecord* record,
                   const DetectionFrame* frame);

// Regions of a panel: three fiducials and the format's dots.
enum : int32_t { kMaxPanelRegions = 3 + kMaxFormatDots };

}  // namespace orbel

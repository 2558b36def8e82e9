/*
 * Links a panel's current fingertips with those of its previous record, then steadies the slow
 * ones. TrackFingers scores each previous and current pair with FingerAffinity, lets
 * Morva_VogelMatch choose the pairs and writes motion, velocity, uid and score into the current
 * record; the previous one is only read. FilterFingerMotion has to run afterwards, because it
 * pulls positions back along the motions stored there.
 */
#include "planar/finger_tracking.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "planar/finger_checks.h"
#include "planar/frames.h"
#include "toolkit/base/error.h"
#include "toolkit/filters/assignment.h"

namespace orbel {

float FingerAffinity(const PanelFinger* p, const PanelFinger* c) {
    const float dx = p->panel_x + p->velocity_x - c->panel_x;
    const float dy = p->panel_y + p->velocity_y - c->panel_y;
    const float d2 = dx * dx + dy * dy;
    if (d2 < 1.0f) return 1.0f;
    // The limit is 120 squared, which spares a square root. A tip 10 units from the prediction
    // scores 0.01, and the curve meets the flat part at distance 1.
    if (d2 < 14400.0f) return 1.0f / d2;
    return 0.0f;  // also for a position that is not finite
}

int32_t TrackFingers(PlanarRecord* current, const PlanarRecord* previous, int32_t* uid_counter) {
    if (!current || !previous) return 0;
    const int32_t nc = current->finger_count, np = previous->finger_count;
    if (nc > 0 && np > 0) {
        const int32_t pairs_max = nc > np ? nc : np;
        float* scores = static_cast<float*>(std::calloc(size_t(nc) * np, sizeof(float)));
        auto* pairs =
            static_cast<Morva_MatchPair*>(std::calloc(pairs_max, sizeof(Morva_MatchPair)));
        float* pair_scores = static_cast<float*>(std::calloc(pairs_max, sizeof(float)));
        if (!scores || !pairs || !pair_scores) {
            const int err = errno;
            std::free(scores);
            std::free(pairs);
            std::free(pair_scores);
            return Morva_SystemError(err);
        }
        // Rows are previous fingertips and columns current ones; the size arguments of the match
        // and the row and col read back below follow the same layout.
        for (int32_t r = 0; r < np; ++r)
            for (int32_t c = 0; c < nc; ++c)
                scores[size_t(r) * nc + c] =
                    FingerAffinity(&previous->fingers[r], &current->fingers[c]);
        int32_t count = 0;
        const int32_t rc = Morva_VogelMatch(scores, nc, np, pairs, pair_scores, &count);
        if (rc >= 0) {
            for (int32_t k = 0; k < count; ++k) {
                PanelFinger& c = current->fingers[pairs[k].col];
                const PanelFinger& p = previous->fingers[pairs[k].row];
                // Velocity is in panel units per frame and feeds the next prediction; motion is
                // the same displacement in camera pixels.
                c.velocity_x = c.panel_x - p.panel_x;
                c.velocity_y = c.panel_y - p.panel_y;
                c.motion_x = c.tip_x - p.tip_x;
                c.motion_y = c.tip_y - p.tip_y;
                for (int32_t s = 0; s < kFingerSamples; ++s) {
                    c.sample_motion[s].x = c.panel_samples[s].x - p.panel_samples[s].x;
                    c.sample_motion[s].y = c.panel_samples[s].y - p.panel_samples[s].y;
                }
                c.uid = p.uid;
                // The history weighs four times the new value: a previous score of 2 and a current
                // one of 1 give 1.8, so one weak frame hardly lowers an established tip.
                c.score = 0.2f * c.score + 0.8f * p.score;
            }
        }
        std::free(scores);
        std::free(pairs);
        std::free(pair_scores);
        if (rc < 0) return rc;
    }
    for (int32_t i = 0; i < nc; ++i) {
        PanelFinger& c = current->fingers[i];
        c.parent_uid = current->uid;
        // A uid of 0 means the tip found no partner; paired tips keep the one inherited above.
        if (c.uid == 0) c.uid = GetNewUID(uid_counter);
    }
    return 0;
}

void FilterFingerMotion(PanelFinger* fingers, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        PanelFinger& f = fingers[i];
        // An unpaired tip has no motion to be pulled back along.
        if ((f.motion_x == 0 && f.motion_y == 0) || (f.flags & FINGER_REJECTED)) continue;
        float m = 0;
        for (const auto& s : f.sample_motion) m += std::sqrt(s.x * s.x + s.y * s.y);
        // Maps a mean sample motion of 0.1 to 20 units onto 0 to 1.
        m = (m / kFingerSamples - 0.1f) / 19.9f;
        if (!(m <= 1.0f)) continue;  // fast (or not finite): left as it is
        // c is the share of the motion taken back: -1 at rest, -1/11 at the fast end. A mean
        // motion of 2.09 units gives m = 0.1 and c = -0.5, so the tip stops halfway.
        const float c = -1.0f / (1.0f + 10.0f * (m > 0.0f ? m : 0.0f));
        f.panel_x += c * f.velocity_x;
        f.panel_y += c * f.velocity_y;
        // Scaled to match the corrected position, so that position minus velocity is still the
        // previous panel position.
        f.velocity_x *= 1.0f + c;
        f.velocity_y *= 1.0f + c;
        for (int32_t s = 0; s < kFingerSamples; ++s) {
            f.panel_samples[s].x += c * f.sample_motion[s].x;
            f.panel_samples[s].y += c * f.sample_motion[s].y;
            f.sample_motion[s].x *= 1.0f + c;
            f.sample_motion[s].y *= 1.0f + c;
        }
    }
}

}  // namespace orbel

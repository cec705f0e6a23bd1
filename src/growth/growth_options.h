// Settings of the pair geometry, the growth of the groups and the pair
// verification, with their defaults and why.
#pragma once

#include <atomic>
#include <string>

struct growth_options {
    enum robust_method_t { magsac = 0, accurate = 1 };

    // --- pair geometry --------------------------------------------------------
    // OpenCV's USAC flavour for F and H: MAGSAC++ scoring, or graph-cut local
    // optimisation with MSAC scoring.
    robust_method_t robust_method = magsac;
    // Symmetric epipolar distance (mean of the two point-to-line distances, px)
    // under which a match agrees with F or E. SIFT keypoints of images about
    // 1000 px wide are localised to about 0.5-1 px; 2 px is two to three
    // standard deviations of the distance of a true match.
    double max_epipolar_error = 2.0;
    // Transfer error |H a - b| (px) under which a match agrees with H: the
    // 2-D counterpart of the epipolar bound (the noise of both keypoints
    // lands in two coordinates, hence the larger value).
    double max_transfer_error = 3.0;
    double fit_confidence = 0.9999;
    int fit_max_iterations = 10000;
    // Rounds of the five-point sampling for E at most. Like the F and H fits
    // it stops once a clean sample was drawn with fit_confidence at the best
    // inlier share so far: at half the matches wrong a sample is clean once
    // in 32 draws, and 291 rounds reach 0.9999.
    int essential_rounds = 1000;
    // COLMAP's model choice, all models counted at max_epipolar_error (one
    // threshold, as COLMAP counts them): H explains the pair (planar scene or
    // pure rotation, F degenerate) when it keeps more than this share of F's
    // (or E's) inliers; E is taken over F when it keeps more than
    // max_e_f_inlier_ratio of them.
    double max_h_inlier_ratio = 0.8;
    double max_e_f_inlier_ratio = 0.95;
    // With a calibration, an H whose calibrated form K2^-1 H K1 has singular
    // values within this relative spread is a pure rotation (panoramic).
    double max_rotation_spread = 0.02;

    // --- verification -----------------------------------------------------------
    // A pair keeps its matches only when the model has at least this many
    // inliers among the group matches, and when it keeps this many in the
    // end (COLMAP's min_num_inliers).
    int min_matches = 15;
    // The chance test of a pair's inliers (pair_evidence.h): regions are the
    // cells of this grid over each image, about the footprint of one group
    // (the unit of evidence: a group's matches, or the many matches of one
    // repeated pattern, count once). The pair is kept when the expected
    // number of models that would gather its regions at random is below
    // max_false_alarms, the usual a-contrario bound of 1.
    int evidence_grid = 12;
    double max_false_alarms = 1.0;

    // --- growth -----------------------------------------------------------------
    // Lowe's ratio test on descriptor distances (not squared), loose because
    // geometry and the groups' similarity vet every candidate.
    double max_descriptor_ratio = 0.9;
    // Distance (px) within which a group's similarity must carry the keypoint
    // onto its candidate: the width at which the group game's payoff kernel
    // exp(-0.001 e) falls to a half (about 26 px at the demo lambda), so that
    // growth accepts what a group would still have accepted.
    double similarity_radius = 25.0;
    // Scale ratio tolerance as a factor: half an octave (SIFT's scale is
    // sampled at three intervals per octave).
    double max_scale_factor = 1.41421356237309515;
    // Orientation tolerance (radians): 30 degrees, three bins of SIFT's
    // 36-bin orientation histogram.
    double max_orientation_diff = 0.52359877559829882;
    // How many of the groups nearest to a keypoint (by their nearest member)
    // may vouch for it; agreeing with one of them suffices. Two, because a
    // keypoint between two groups may belong to either.
    int similarity_groups = 2;
    // Also propose, for each unmatched keypoint of the second image, its
    // nearest keypoint of the first: which image of a pair comes first is
    // arbitrary, so growth looks from both.
    bool grow_both_ways = true;

    // Guided matching over the whole image under the pair's model, instead
    // of growth along the groups' similarities.
    bool guided = true;
    // Lowe's ratio test among the keypoints the model allows: the second
    // nearest of them stands for the confusion left once geometry has ruled
    // out the rest of the image, so the usual 0.8 holds.
    double guided_ratio = 0.8;
    // Refit the model on the group and guided matches and match again under
    // it: the groups' matches cover part of the image, all of them the rest.
    int guided_refits = 1;
    // The ratio test of the matches a refit is made from: stricter, because
    // a few wrong matches cost the refit more than a few right ones missed.
    double guided_refit_ratio = 0.7;

    // Not a setting: when given, the five-point sampling of E polls it and
    // ends the fit at once when it holds (the pair is then not used); the
    // fits of F and H (OpenCV's) run to their end.
    const std::atomic<bool>* interrupt = nullptr;

    // "" when every setting is usable, otherwise one "[ERROR] ..." line.
    std::string check() const;
};

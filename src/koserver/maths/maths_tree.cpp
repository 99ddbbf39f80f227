// The `maths` command table: numeric commands on unified data handles
// ("volumes") and on named data modules, in the order the table lists them.

#include "koserver/maths/maths_cmds.h"

// clang-format off
PARSE_TREE maths_tree[] = {
    PT_COMMAND("accumulate", "integrate all (counts) in volume", "Unified handle/x1/y1/t1/x2/y2/t2", kAccumulateArgs, umaths_accumulate),
    PT_COMMAND("measure-peak", "Measure Peak positionin volume", "Unified handle/x1/y1/t1/x2/y2/t2/Variable name for the results/Measure along X/Measure along Y/Measure along T/Count only values at or above this", kMeasurePeakArgs, umaths_measure_peak),
    PT_COMMAND("measure-flood", "Measure flood DNL in volume", "Unified handle/x1/y1/t1/x2/y2/t2/Variable name for the results/Mask for integer data/No messages", kMeasureFloodArgs, umaths_measure_flood),
    PT_COMMAND("search-outliers", "Search for outlieing values in volume", "Unified handle/x1/y1/t1/x2/y2/t2/Output file name/Mask for integer data/No messages/Append to the file/List values below this/List values above this", kSearchOutliersArgs, umaths_search_outlier),
    PT_COMMAND("integrate", "Integrate counts from volume to plane or line", "Unified handle/x1/y1/t1/x2/y2/t2/Onto X/Onto Y/Onto T/Onto XY/Onto XT/Onto YT/Add to the module contents/Divide by the number of values summed/Average Y by the values above this in the last row/To Module <name>/To Detfile <name>/To qm200/To mem0/start point for x/start point for y/start point for t", kIntegrateArgs, umaths_integrate),
    PT_COMMAND("weighted-sum", "Weighted sum counts from volume to plane or line", "Unified handle/x1/y1/t1/x2/y2/t2/Weight by X/Weight by Y/Weight by T/To Module <name>/To Detfile <name>/To qm200/To mem0/start point for x/start point for y/start point for t", kWeightedSumArgs, umaths_weighted_integrate),
    PT_COMMAND("binary-op", "Perform binary operation (add/sub/mult div)", "Unified handle A/Unified handle B/x1 or nt [ny] or t1 [y1]/y1 or         t2 [y2]/t1/x2/y2/t2/x1_b/y1_b/t1_b/x2_b/y2_b/t2_b/Calculate A+B/Calculate A-B/Calculate A*B/Calculate A div B/Threshold for division/Scaling factor/To Module <name>/To Detfile <name>/To qm200/To mem0/start point for x/start point for y/start point for t", kBinaryOpArgs, umaths_bin_op),
    PT_COMMAND("centroid-old", "Form Centroid from volume/plane to plane/line", "Unified handle/x1/y1/t1/x2/y2/t2/Along X/Along Y/Along T/To Module <name>/To Detfile <name>/To qm200/To mem0/start point for x/start point for y/start point for t", kCentroidOldArgs, umaths_centroid),
    PT_COMMAND("centroid", "Form Centroid from volume/plane to plane/line", "Unified handle/x1/y1/t1/x2/y2/t2/Along X/Along Y/Along T/Count only values above this fraction of the maximum/To Module <name>/To Detfile <name>/To qm200/To mem0/start point for x/start point for y/start point for t", kCentroidArgs, umaths_centroid2),
    PT_COMMAND("re-bin", "Rebin counts to lower resolution", "Unified handle/x1/y1/t1/x2/y2/t2/Reduction factor in X/Reduction factor in Y/Reduction factor in T/To Module <name>/To Detfile <name>/To qm200/To mem0/start point for x/start point for y/start point for t", kReBinArgs, umaths_rebin),
    PT_COMMAND("leastsqr-fit", "Perform a least squares fit of points in data module", "Module name/First point/Last point/Row/Variable name root for m and c/Row for the residuals/Row for the fitted values/Fill the rows at every point/Row holding X/Fit through the origin/Fit through (x0, 0)", kLeastSqrFitArgs, cli_leastsqr_fit),
    PT_COMMAND("stability", "Measure 'DC' signal aver, Stdev, min and max as 1 dimension varies", "Unified handle/x1/y1/t1/x2/y2/t2/Along X/Along Y/Along T/Signed integer data/Use every n-th value/To Module <name>/To Detfile <name>/To qm200/To mem0/start point for x/start point for y/start point for t", kStabilityArgs, umaths_stability),
    PT_COMMAND("measure-mask", "Measure integral non-linearity from mask image", "Upath to memory/For X/For Y", kMeasureMaskArgs, analyse_mask),
    PT_COMMAND("smooth", "Smooth 1 row data in data module", "Module name/First Point/Last Point/Source Row/Destination Row/Full width of Raised cosine filter/Wrap round data at ends", kSmoothArgs, maths_smooth),
    PT_COMMAND("smooth2d", "Smooth Entire 2D data module", "Source Module name/Destination Module name/Full width of Raised cosine filter", kSmooth2dArgs, maths_smooth2d),
    PT_COMMAND("mark-contour", "Find contour on source module and draw it onto a destination module", "Source Module name/Destination Module name/Contour level as percentage of max/Value to write into destination module/Clear module first/Use Cumulative frequency Distribution to determine threshold", kMarkContourArgs, maths_mark_contour),
    PT_COMMAND("histogram", "Histogram list of X-Y values from data mod to data mod", "Source Module Name/Destination Module name/Data Module row for X (0)/Data Module row for Y (1)/Limit to first num point of source module/X size of Histogram/Y size of Histogram/Min X for scaling/Max X (default auto scale)/Min Y/Max Y", kHistogramArgs, maths_histogram),
    PT_COMMAND("kelvane-dtc", "Calculate KELVANE dead time correction parameters from memory or file", "Unified handle/x/y", kKelvaneDtcArgs, kelvane23_calib_dtc),
    PT_END,
};
// clang-format on

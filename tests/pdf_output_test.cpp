// The page size of a received fax's PDF: points from dots and resolution,
// cut to four decimals so that a renderer at that resolution gets the
// page's own number of dots.
#include "receive/pdf_output.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(PdfOutput, PageSizeInPointsIsCutNotRounded)
{
    struct Case {
        int dots, per_inch;
        const char* points;
    };
    for (const Case c : {Case{1728, 204, "609.8823"}, Case{98, 98, "72.0000"}, Case{2200, 196, "808.1632"},
                         Case{1, 196, "0.3673"}, Case{1143, 98, "839.7551"}}) {
        EXPECT_EQ(pdf_points(c.dots, c.per_inch), c.points) << c.dots << " at " << c.per_inch;
    }
}

}  // namespace
}  // namespace kivo

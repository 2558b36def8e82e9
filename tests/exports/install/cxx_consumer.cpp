// A C++ host built against the installed package with find_package(orbel):
// it runs the library on one rendered frame (any image file OpenCV reads),
// prints its events and, when asked, writes the frame's grey pixels as a
// binary PGM for the C host.
#include <cstdio>
#include <cstring>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include <orbel/orbel.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: cxx_consumer FRAME [OUT.pgm]\n");
        return 2;
    }
    const cv::Mat grey = cv::imread(argv[1], cv::IMREAD_GRAYSCALE);
    if (grey.empty() || !grey.isContinuous()) return 2;
    if (argc > 2) {
        std::ofstream out(argv[2], std::ios::binary);
        out << "P5\n" << grey.cols << " " << grey.rows << "\n255\n";
        out.write(reinterpret_cast<const char*>(grey.data), grey.total());
    }
    if (orbel_init() != 0) return 1;
    for (int code = 7; code <= 44; ++code) orbel_register(code, ORI_0 | ORI_0_MIRRORED, 1);
    FrameInput frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.timestamp = 1000000;
    frame.width = static_cast<uint16_t>(grey.cols);
    frame.height = static_cast<uint16_t>(grey.rows);
    frame.format = ORBEL_FORMAT_GREY;
    frame.pixels = grey.data;
    EventList list;
    std::memset(&list, 0, sizeof(list));
    const int32_t rc = orbel_detect(&frame, &list);
    std::printf("cxx_consumer: %s, result %d, %u events\n", orbel_get_version(), rc, list.count);
    for (uint32_t i = 0; i < list.count; ++i)
        std::printf("  %s id %u at %.3f %.3f\n", orbel_pose_code2str(list.events[i].item.pose),
                    static_cast<unsigned>(list.events[i].item.id), list.events[i].item.x,
                    list.events[i].item.y);
    orbel_free_events(&list);
    orbel_unload();
    return rc > 0 ? 0 : 1;
}

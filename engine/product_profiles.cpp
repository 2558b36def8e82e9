// The built-in device-profile document: the smart glasses the library knows,
// each with its front camera's resolutions (fields of view in degrees and,
// where known, the linear intrinsics fx, fy, cx, cy at that resolution), the
// camera's place relative to the eyes, and each display's projection and
// place. Fields of view without measured intrinsics follow the pinhole
// relation fov = 2 atan(size / (2 f)) for the sensor's focal length scaled to
// the resolution's width.
#include "engine/product_profiles.h"

namespace orbel {

// Hands out a device-profile JSON text that is compiled in as one static array, so nothing is
// built, parsed or allocated here and the caller must not free the pointer. The result points one
// character into the array, so the text begins at the opening brace and runs to the terminating
// null. An edit to the numbers must keep each entry consistent: at 640 x 480 with fx = fy =
// 512.548, 2 atan(640 / 1025.096) gives 63.96 degrees across and 2 atan(480 / 1025.096) gives
// 50.18 down. The name "msm8996" appears in two products, which differ in manufacturer and model,
// so that name alone does not select one entry.
const char* ProductProfiles() {
    static const char kProfiles[] = R"json(
{
  "products": [
    {
      "cameras": [
        {
          "id": "FRONT",
          "resolutions": [
            {
              "height": 720,
              "horizontalFOV": 56.07,
              "verticalFOV": 32.8,
              "width": 1280
            },
            {
              "height": 144,
              "horizontalFOV": 56.07,
              "verticalFOV": 46.36,
              "width": 176
            },
            {
              "height": 1080,
              "horizontalFOV": 56.07,
              "verticalFOV": 30.85,
              "width": 2048
            },
            {
              "height": 160,
              "horizontalFOV": 56.07,
              "verticalFOV": 38.46,
              "width": 240
            },
            {
              "height": 240,
              "horizontalFOV": 56.07,
              "verticalFOV": 42.86,
              "width": 320
            },
            {
              "height": 288,
              "horizontalFOV": 56.07,
              "verticalFOV": 46.36,
              "width": 352
            },
            {
              "height": 288,
              "horizontalFOV": 56.07,
              "verticalFOV": 42.86,
              "width": 384
            },
            {
              "height": 320,
              "horizontalFOV": 56.07,
              "verticalFOV": 38.46,
              "width": 480
            },
            {
              "height": 432,
              "horizontalFOV": 56.07,
              "verticalFOV": 42.86,
              "width": 576
            },
            {
              "height": 480,
              "horizontalFOV": 56.07,
              "verticalFOV": 42.86,
              "LICC": [593.465, 593.343, 331.271, 234.497],
              "width": 640
            },
            {
              "height": 380,
              "horizontalFOV": 56.07,
              "verticalFOV": 32.97,
              "width": 672
            },
            {
              "height": 432,
              "horizontalFOV": 56.07,
              "verticalFOV": 32.8,
              "width": 768
            },
            {
              "height": 480,
              "horizontalFOV": 56.07,
              "verticalFOV": 34.86,
              "width": 800
            },
            {
              "height": 480,
              "horizontalFOV": 56.07,
              "verticalFOV": 32.42,
              "width": 864
            }
          ],
          "transformation": {
            "translation": [0.006, 0.011, -0.13],
            "rotation": [0.999914327574007, 0, -0.01308959557134444, 0]
          }
        }
      ],
      "displays": [
        {
          "id": "LEFT",
          "projection": {
            "transformation": {
              "matrix": [5.986886, 0, 0, 0, 0, -10.643353, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
            }
          },
          "transformation": {
            "translation": [-0.031, 0, -0.1]
          }
        },
        {
          "id": "RIGHT",
          "projection": {
            "transformation": {
              "matrix": [5.986886, 0, 0, 0, 0, -10.643353, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
            }
          },
          "transformation": {
            "translation": [0.031, 0, -0.1]
          }
        }
      ],
      "manufacturer": "Osterhout_Design_Group",
      "model": ["R7-W"],
      "names": ["apq8084"]
    },
    {
      "cameras": [
        {
          "id": "FRONT",
          "resolutions": [
            {
              "height": 96,
              "horizontalFOV": 62.01,
              "verticalFOV": 48.52,
              "width": 128
            },
            {
              "height": 120,
              "horizontalFOV": 62.01,
              "verticalFOV": 48.52,
              "width": 160
            },
            {
              "height": 144,
              "horizontalFOV": 62.01,
              "verticalFOV": 52.36,
              "width": 176
            },
            {
              "height": 160,
              "horizontalFOV": 62.01,
              "verticalFOV": 43.66,
              "width": 240
            },
            {
              "height": 240,
              "horizontalFOV": 62.01,
              "verticalFOV": 48.52,
              "width": 320
            },
            {
              "height": 288,
              "horizontalFOV": 62.01,
              "verticalFOV": 52.36,
              "width": 352
            },
            {
              "height": 480,
              "horizontalFOV": 62,
              "verticalFOV": 48.54,
              "LICC": [532.612, 532.298, 322.154, 241.806],
              "width": 640
            }
          ],
          "transformation": {
            "translation": [0, 0.012, -0.02]
          }
        }
      ],
      "displays": [
        {
          "id": "LEFT",
          "projection": {
            "transformation": {
              "matrix": [3.651484, 0, 0, 0, 0, -6.491527, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
            }
          },
          "transformation": {
            "translation": [-0.0325, 0, -0.08]
          }
        },
        {
          "id": "RIGHT",
          "projection": {
            "transformation": {
              "matrix": [3.651484, 0, 0, 0, 0, -6.491527, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
            }
          },
          "transformation": {
            "translation": [0.0325, 0, -0.08]
          }
        }
      ],
      "manufacturer": "EPSON",
      "model": ["embt2"],
      "names": ["EPSON_embt2"]
    },
    {
      "cameras": [
        {
          "id": "FRONT",
          "resolutions": [
            {
              "height": 240,
              "horizontalFOV": 63.94,
              "verticalFOV": 50.17,
              "width": 320
            },
            {
              "height": 288,
              "horizontalFOV": 63.94,
              "verticalFOV": 54.1,
              "width": 352
            },
            {
              "height": 480,
              "horizontalFOV": 63.92,
              "verticalFOV": 50.19,
              "LICC": [512.884, 512.517, 318.927, 243.115],
              "width": 640
            },
            {
              "height": 480,
              "horizontalFOV": 63.94,
              "verticalFOV": 45.18,
              "width": 720
            },
            {
              "height": 720,
              "horizontalFOV": 63.94,
              "verticalFOV": 38.69,
              "width": 1280
            },
            {
              "height": 1080,
              "horizontalFOV": 63.94,
              "verticalFOV": 38.69,
              "width": 1920
            }
          ],
          "transformation": {
            "translation": [0, 0.015, -0.02],
            "rotation": [0.999390827019096, -0.03489949670250097, 0, 0]
          }
        }
      ],
      "displays": [
        {
          "id": "LEFT",
          "projection": {
            "transformation": {
              "matrix": [3.923048, 0, 0, 0, 0, -6.974311, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
            }
          },
          "transformation": {
            "translation": [-0.0315, 0, -0.06]
          }
        },
        {
          "id": "RIGHT",
          "projection": {
            "transformation": {
              "matrix": [3.923048, 0, 0, 0, 0, -6.974311, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
            }
          },
          "transformation": {
            "translation": [0.0315, 0, -0.06]
          }
        }
      ],
      "manufacturer": "EPSON",
      "model": ["EMBT3C", "EMBT3S"],
      "names": ["embt3c", "embt3s"]
    },
    {
      "cameras": [
        {
          "id": "FRONT",
          "resolutions": [
            {
              "height": 480,
              "horizontalFOV": 69.62,
              "verticalFOV": 55.23,
              "LICC": [460.279, 458.79, 322.603, 238.772],
              "width": 640
            }
          ],
          "transformation": {
            "translation": [0, 0, 0]
          }
        }
      ],
      "displays": [
        {
          "id": "LEFT",
          "projection": {
            "transformation": {
              "matrix": [2.7475, 0, 0, 0, 0, -5.1446, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
            }
          },
          "transformation": {
            "translation": [-0.032, 0, 0]
          }
        },
        {
          "id": "RIGHT",
          "projection": {
            "transformation": {
              "matrix": [2.7475, 0, 0, 0, 0, -5.1446, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
            }
          },
          "transformation": {
            "translation": [0.032, 0, 0]
          }
        }
      ],
      "manufacturer": "unknown",
      "model": ["MSM8996 for arm64"],
      "names": ["msm8996"]
    },
    {
      "cameras": [
        {
          "id": "FRONT",
          "resolutions": [
            {
              "height": 320,
              "horizontalFOV": 63.96,
              "verticalFOV": 45.2,
              "LICC": [384.411, 384.411, 240, 160],
              "width": 480
            },
            {
              "height": 360,
              "horizontalFOV": 63.96,
              "verticalFOV": 38.7,
              "LICC": [512.548, 512.548, 320, 180],
              "width": 640
            },
            {
              "height": 480,
              "horizontalFOV": 63.96,
              "verticalFOV": 50.18,
              "LICC": [512.548, 512.548, 320, 240],
              "width": 640
            },
            {
              "height": 480,
              "horizontalFOV": 63.96,
              "verticalFOV": 45.2,
              "LICC": [576.616, 576.616, 360, 240],
              "width": 720
            },
            {
              "height": 480,
              "horizontalFOV": 63.96,
              "verticalFOV": 41.07,
              "LICC": [640.684, 640.684, 400, 240],
              "width": 800
            },
            {
              "height": 600,
              "horizontalFOV": 63.96,
              "verticalFOV": 50.18,
              "LICC": [640.684, 640.684, 400, 300],
              "width": 800
            },
            {
              "height": 480,
              "horizontalFOV": 63.96,
              "verticalFOV": 38.26,
              "LICC": [691.939, 691.939, 432, 240],
              "width": 864
            },
            {
              "height": 540,
              "horizontalFOV": 63.96,
              "verticalFOV": 38.7,
              "LICC": [768.821, 768.821, 480, 270],
              "width": 960
            },
            {
              "height": 720,
              "horizontalFOV": 63.96,
              "verticalFOV": 50.18,
              "LICC": [768.821, 768.821, 480, 360],
              "width": 960
            },
            {
              "height": 576,
              "horizontalFOV": 63.96,
              "verticalFOV": 38.7,
              "LICC": [820.076, 820.076, 512, 288],
              "width": 1024
            },
            {
              "height": 768,
              "horizontalFOV": 63.96,
              "verticalFOV": 50.18,
              "LICC": [820.076, 820.076, 512, 384],
              "width": 1024
            },
            {
              "height": 720,
              "horizontalFOV": 63.96,
              "verticalFOV": 38.7,
              "LICC": [1025.095, 1025.095, 640, 360],
              "width": 1280
            },
            {
              "height": 768,
              "horizontalFOV": 63.96,
              "verticalFOV": 41.07,
              "LICC": [1025.095, 1025.095, 640, 384],
              "width": 1280
            },
            {
              "height": 960,
              "horizontalFOV": 63.96,
              "verticalFOV": 50.18,
              "LICC": [1025.095, 1025.095, 640, 480],
              "width": 1280
            },
            {
              "height": 1080,
              "horizontalFOV": 63.96,
              "verticalFOV": 50.18,
              "LICC": [1153.232, 1153.232, 720, 540],
              "width": 1440
            },
            {
              "height": 1200,
              "horizontalFOV": 63.96,
              "verticalFOV": 50.18,
              "LICC": [1281.369, 1281.369, 800, 600],
              "width": 1600
            },
            {
              "height": 1080,
              "horizontalFOV": 63.96,
              "verticalFOV": 38.7,
              "LICC": [1537.643, 1537.643, 960, 540],
              "width": 1920
            },
            {
              "height": 1440,
              "horizontalFOV": 63.96,
              "verticalFOV": 50.18,
              "LICC": [1537.643, 1537.643, 960, 720],
              "width": 1920
            },
            {
              "height": 1152,
              "horizontalFOV": 63.96,
              "verticalFOV": 38.7,
              "LICC": [1640.152, 1640.152, 1024, 576],
              "width": 2048
            },
            {
              "height": 1536,
              "horizontalFOV": 63.96,
              "verticalFOV": 50.18,
              "LICC": [1640.152, 1640.152, 1024, 768],
              "width": 2048
            },
            {
              "height": 1440,
              "horizontalFOV": 63.96,
              "verticalFOV": 38.7,
              "LICC": [2050.19, 2050.19, 1280, 720],
              "width": 2560
            },
            {
              "height": 1944,
              "horizontalFOV": 63.96,
              "verticalFOV": 50.18,
              "LICC": [2075.817, 2075.817, 1296, 972],
              "width": 2592
            },
            {
              "height": 1836,
              "horizontalFOV": 63.96,
              "verticalFOV": 38.7,
              "LICC": [2613.992, 2613.992, 1632, 918],
              "width": 3264
            },
            {
              "height": 2448,
              "horizontalFOV": 63.96,
              "verticalFOV": 50.18,
              "LICC": [2613.992, 2613.992, 1632, 1224],
              "width": 3264
            },
            {
              "height": 2160,
              "horizontalFOV": 63.96,
              "verticalFOV": 38.7,
              "LICC": [3075.285, 3075.285, 1920, 1080],
              "width": 3840
            },
            {
              "height": 2304,
              "horizontalFOV": 63.96,
              "verticalFOV": 38.7,
              "LICC": [3280.304, 3280.304, 2048, 1152],
              "width": 4096
            },
            {
              "height": 3120,
              "horizontalFOV": 63.96,
              "verticalFOV": 50.18,
              "LICC": [3331.559, 3331.559, 2080, 1560],
              "width": 4160
            },
            {
              "height": 3120,
              "horizontalFOV": 63.96,
              "verticalFOV": 49.68,
              "LICC": [3370, 3370, 2104, 1560],
              "width": 4208
            }
          ],
          "transformation": {
            "translation": [0, 0.01, -0.012],
            "rotation": [0.9998476951563913, 0, -0.01745240643728351, 0]
          }
        }
      ],
      "displays": [
        {
          "id": "LEFT",
          "projection": {
            "transformation": {
              "matrix": [4.854614, 0, 0, 0, 0, -8.630424, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
            }
          },
          "transformation": {
            "translation": [-0.0315, 0, -0.09]
          }
        },
        {
          "id": "RIGHT",
          "projection": {
            "transformation": {
              "matrix": [4.854614, 0, 0, 0, 0, -8.630424, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
            }
          },
          "transformation": {
            "translation": [0.0315, 0, -0.09]
          }
        }
      ],
      "manufacturer": "Osterhout_Design_Group",
      "model": ["R-9"],
      "names": ["msm8996"]
    }
  ],
  "version": 1.1
}
)json";
    // The text starts after the raw literal's opening line break.
    return kProfiles + 1;
}

}  // namespace orbel

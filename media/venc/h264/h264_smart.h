// Scene analysis and smart encoding inside the second-generation H.264
// encoder: the per-channel state and the hooks that the frame encoder
// (h264_frame.cpp), the parameters (h264_params.cpp) and the device's init
// (h264_device.cpp) call. The computations themselves are in h264_scene.h.
#pragma once

#include <cstdint>
#include <vector>

#include "h264_context.h"
#include "h264_scene.h"

struct H264Scene {
  H264MovingClass moving[4];
  H264SceneCoef coef{};
  H264LightState light;
  H264IpcState ipc;
  H264VbrMotion vbr;
  H264MotionDetectState md;
  std::vector<H264MvEntry> mv_list;
  H264SmartMaps maps;
  bool maps_ready = false;
  std::vector<H264MbRect> regions;  // chosen moving regions, MB units
  int moving_area = 0;
  int smart_state = 0, smart_moving = 0, smart_still = 0;
  int prev_avbr_qp = 0;
  bool qp_map_frame = false;  // this frame's QP map is written
  bool mv_out = false;        // the engine writes MVs this frame
  bool roi_on = false;        // a region of interest is programmed
  VencMBSumInfo sums{};
};

// Init: the motion-class table and the scene coefficients; resets state.
void h264SceneInit(h264Context* ctx);

// The moving-block mask buffer and the smart-function host maps.
int palloc_for_img_bin_buf(h264Context* ctx);
int init_smart_func(h264Context* ctx);

// After the frame type is known: light value (camera case), the mask and
// smart buffers, the VBR motion level. -1 when an engine buffer could not
// be allocated (the encoder status is then -1).
int h264SceneFrameStart(h264Context* ctx);

// The smart-function thresholds (`on` sets the enable bit) and the
// motion-search words that go with them, at init and on each smart frame.
void h264ProgramSmartThresholds(h264Context* ctx, bool on);

// Start of the QP decision: moving regions and the regions of interest.
void h264SceneBeforeQp(h264Context* ctx);
// End of the QP decision: camera-case QP rules, AVBR post-processing.
int h264SceneAdjustQp(h264Context* ctx, int qp);
// Bit rate the VBR rate control sees for a P frame outside the camera case.
float h264VbrScaledBitRate(const h264Context* ctx, float bit_rate);

// Frame registers of the analyses (statistics outputs, MB-level rate
// control, 3D filter, QP map, regions); returns the control bits to set.
uint32_t h264SceneProgramFrame(h264Context* ctx);

// First attempt of an I frame in the camera case, `bytes` long.
void h264SceneIpcIFrame(h264Context* ctx, uint32_t bytes);
// After a frame was queued: GOP bits, P-frame allocation, MB statistics,
// motion detection.
void h264SceneAfterFrame(h264Context* ctx);

// Moving-region analyses run by the QP decision.
int h264MorphologyFilter(h264Context* ctx);
void h264EncMotionAnalyse(h264Context* ctx);
int h264EncMotionDetectVBR(h264Context* ctx);

// Getters 780, 1292 and 1294.
int h264SceneGetParameter(h264Context* ctx, int index, void* p);

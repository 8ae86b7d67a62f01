// Media system and capture/encode service front used by the device core:
// start and stop of the media platform, day/night switching of the image
// pipeline and the microphone volume.
#pragma once

// Starts the system layer and the capture/encode service; the service's
// result (start-up ignores it).
int media_sys_init(void);
// Stops the capture/encode service and the system layer.
void media_sys_deinit(void);
// Image pipeline and IR cut: 0 day, 1 night; 0 or -1.
int media_isp_switch(int mode);
// Horizontal mirror of the picture (the picture-flip setting); 0 or -1.
int media_isp_rotate(int mirror);
// Microphone (audio input) volume; 0 or -1 / the level or -1.
int media_rec_set_vol(int level);
int media_rec_get_vol(void);

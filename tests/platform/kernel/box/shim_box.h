/* The simulated box of the QEMU shim (shim.c), behind a C interface. Every
 * function is called with the shim's lock held. */
#ifndef LUMENIO_TESTS_KERNEL_BOX_SHIM_BOX_H
#define LUMENIO_TESTS_KERNEL_BOX_SHIM_BOX_H

#ifdef __cplusplus
extern "C" {
#endif

/** QEMU opened the port: make the box, open the log (LUMENIO_BOX_LOG). */
void lumenio_box_start(void);
/** One ppdev ioctl on the port: 0, or a negative errno. */
int lumenio_box_ioctl(unsigned long request, void* arg);
/** One line the guest marked, without its newline. */
void lumenio_box_mark(const char* line);
/** QEMU closed the port or is exiting. */
void lumenio_box_finish(void);

#ifdef __cplusplus
}
#endif

#endif

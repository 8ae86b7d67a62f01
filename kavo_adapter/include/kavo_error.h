/* Result codes of the cloud SDK base services.
 * Every operation of kavo_adapter and kavo_base returns 0 on success or one
 * of the negative codes below; callers in the cloud protocol, the camera
 * cloud services and the P2P glue compare against these names. */
#ifndef KAVO_ERROR_H
#define KAVO_ERROR_H

#define OPRT_OK                     (0)
#define OPRT_COM_ERROR              (-1)
#define OPRT_INVALID_PARM           (-2)
#define OPRT_MALLOC_FAILED          (-3)

/* mutexes */
#define OPRT_INIT_MUTEX_FAILED      (-104)
#define OPRT_MUTEX_LOCK_FAILED      (-105)
#define OPRT_MUTEX_UNLOCK_FAILED    (-108)
#define OPRT_MUTEX_RELEASE_FAILED   (-109)
/* memory pool */
#define OPRT_MEM_POOL_MUTEX_FAILED  (-110)
#define OPRT_MEM_PARTITION_FULL     (-112)
#define OPRT_MEM_PARTITION_NOT_FOUND (-113)
/* semaphores */
#define OPRT_INIT_SEM_FAILED        (-201)
#define OPRT_WAIT_SEM_FAILED        (-202)
#define OPRT_POST_SEM_FAILED        (-203)
/* threads */
#define OPRT_THRD_CR_FAILED         (-302)
/* timer queue */
#define OPRT_TIMERID_EXIST          (-401)
#define OPRT_NOT_FOUND_TIMER        (-402)
#define OPRT_TIMERID_INVALID        (-403)
/* message queue */
#define OPRT_MSG_LIST_EMPTY         (-502)
/* logger */
#define OPRT_LOG_FILTERED           (-1002)
#define OPRT_LOG_EMPTY              (-1003)

#endif

// Protocol ids and names shared by the master, the fake worker and the tests.
export const JOB_PROTOCOL = '/vellumark/job/1.0.0'
export const KAD_PROTOCOL = '/vellumark/kad/1.0.0'
export const HEARTBEAT_TOPIC = '/vellumark/workers/heartbeat'
export const IDENTIFY_PROTOCOL_VERSION = '/vellumark/identify/1.0.0'
export const WORKER_NAMESPACE = 'workers'
export const MASTER_AGENT = 'master/0.1.0'
export const WORKER_AGENT = 'worker/0.1.0'
// Job requests and their answers are given this long, as on the worker.
export const JOB_REQUEST_TIMEOUT_MS = 30_000
// Bytes that no JobAssignment decoder accepts: field 1 announces 16 bytes, 2 follow.
export const GARBAGE_REQUEST = Uint8Array.from([0x0a, 0x10, 0x01, 0x02])

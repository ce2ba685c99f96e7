// Job protocol frames: 4-byte big-endian payload length, then the payload. One
// request frame and one response frame per stream.
import { byteStream } from 'it-byte-stream'

// Inbound frames larger than this are refused before anything is allocated.
export const MAX_FRAME_BYTES = 16 * 1024 * 1024

export function frame (payload) {
  const out = new Uint8Array(4 + payload.length)
  new DataView(out.buffer).setUint32(0, payload.length, false)
  out.set(payload, 4)
  return out
}

export async function readFrame (bytes, options) {
  const header = (await bytes.read({ bytes: 4, ...options })).subarray()
  const length = new DataView(header.buffer, header.byteOffset, 4).getUint32(0, false)
  if (length > MAX_FRAME_BYTES) throw new Error(`frame of ${length} bytes exceeds ${MAX_FRAME_BYTES}`)
  if (length === 0) return new Uint8Array(0)
  return (await bytes.read({ bytes: length, ...options })).subarray()
}

// Requester side: write the request frame, half-close, read the response frame.
export async function request (stream, payload, { signal } = {}) {
  const bytes = byteStream(stream)
  await bytes.write(frame(payload), { signal })
  await stream.closeWrite({ signal })
  const answer = await readFrame(bytes, { signal })
  await stream.close({ signal }).catch(() => {})
  return answer
}

// Responder side: read one request frame and hand it to `answer`, which returns
// the response payload. The requester's half-close after its frame is expected.
export async function respond (stream, answer, { signal } = {}) {
  const bytes = byteStream(stream)
  const payload = await readFrame(bytes, { signal })
  const response = await answer(payload)
  await bytes.write(frame(response), { signal })
  await stream.close({ signal })
}

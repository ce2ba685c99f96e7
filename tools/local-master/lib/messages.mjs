// Encoding and decoding of the worker/master messages with protobufjs.
import { fileURLToPath } from 'node:url'
import protobuf from 'protobufjs'

const here = fileURLToPath(new URL('..', import.meta.url))

function loadRoot (file) {
  const root = new protobuf.Root()
  // keepCase: the JS objects use the .proto field names (job_id, not jobId).
  root.loadSync(here + file, { keepCase: true })
  root.resolveAll()
  return root
}

export const root = loadRoot('vellumark.proto')
export const rendezvousRoot = loadRoot('rendezvous.proto')

export const types = Object.fromEntries([
  'WorkerCapabilities', 'GpuInfo', 'CpuInfo', 'JobAssignment', 'JobSpec', 'JobAccepted',
  'JobRejected', 'LogLine', 'TransferChunk', 'TransferAck', 'JobCompleted', 'HeartBeat',
  'RegisterWorker', 'RegisterWorkerAck', 'JobAck', 'Envelope'
].map((name) => [name, root.lookupType(`vellumark.${name}`)]))

// Envelope member name for each message type name, e.g. HeartBeat -> heart_beat.
export const envelopeMember = Object.fromEntries(
  types.Envelope.oneofs.payload.fieldsArray.map((f) => [f.type, f.name])
)

function isDefault (field, value) {
  if (value == null) return true
  if (field.repeated) return value.length === 0
  if (field.resolvedType instanceof protobuf.Type) return false
  if (typeof value === 'boolean') return value === false
  if (typeof value === 'string') return value.length === 0
  // Unset bytes fields read back protobufjs's shared empty array.
  if (value instanceof Uint8Array || Array.isArray(value)) return value.length === 0
  if (typeof value === 'number' || typeof value === 'bigint') return Number(value) === 0
  if (typeof value === 'object' && 'low' in value && 'high' in value) return value.low === 0 && value.high === 0
  return false
}

// protobufjs writes every field that is set on the object, also zero values; proto3
// leaves defaults off the wire, so drop them first (recursively). Oneof members are
// kept: a set member is written even when its message is empty.
function stripDefaults (type, message) {
  const out = {}
  for (const field of type.fieldsArray) {
    const value = message[field.name]
    if (value == null) continue
    const inOneof = field.partOf != null
    if (field.resolvedType instanceof protobuf.Type) {
      const sub = field.resolvedType
      out[field.name] = field.repeated ? value.map((v) => stripDefaults(sub, v)) : stripDefaults(sub, value)
      continue
    }
    if (!inOneof && isDefault(field, value)) continue
    out[field.name] = value
  }
  return out
}

// Encodes a plain object of the named type (bare, no length prefix).
export function encode (typeName, object) {
  const type = types[typeName]
  if (type == null) throw new Error(`unknown message type ${typeName}`)
  // fromObject keeps enum numbers it does not know, as proto3 requires.
  const message = type.fromObject(object)
  return type.encode(type.fromObject(stripDefaults(type, message))).finish()
}

export function encodeEnvelope (typeName, object) {
  const member = envelopeMember[typeName]
  if (member == null) throw new Error(`${typeName} is not an Envelope member`)
  return encode('Envelope', { [member]: object })
}

const toObjectOptions = { longs: Number, enums: String, bytes: Array, defaults: true, oneofs: true }

// Decodes bytes into a plain object with all defaults filled in; throws on bad input.
export function decode (typeName, bytes) {
  const type = types[typeName]
  const message = type.decode(bytes)
  return type.toObject(message, toObjectOptions)
}

// Decodes an Envelope and names its payload: { type: 'HeartBeat', member: 'heart_beat',
// body: {...} }, or { type: null } when no member is set.
export function decodeEnvelope (bytes) {
  const object = decode('Envelope', bytes)
  const member = object.payload
  if (member == null) return { type: null, member: null, body: null }
  const field = types.Envelope.fields[member]
  return { type: field.type, member, body: object[member] }
}

export const rendezvous = {
  Message: rendezvousRoot.lookupType('rendezvous.Message'),
  MessageType: rendezvousRoot.lookupEnum('rendezvous.Message.MessageType').values,
  ResponseStatus: rendezvousRoot.lookupEnum('rendezvous.Message.ResponseStatus').values
}

export function statusName (code) {
  const names = rendezvousRoot.lookupEnum('rendezvous.Message.ResponseStatus').valuesById
  return names[code] ?? String(code)
}

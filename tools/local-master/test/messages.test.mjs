// Message encodings checked against hand-encoded bytes, and job protocol frames.
import assert from 'node:assert/strict'
import { describe, it } from 'node:test'
import { frame } from '../lib/framing.mjs'
import { decode, decodeEnvelope, encode, encodeEnvelope } from '../lib/messages.mjs'

const hex = (bytes) => Buffer.from(bytes).toString('hex')
const ascii = (text) => Buffer.from(text, 'ascii').toString('hex')

describe('message encoding', () => {
  const cases = [
    {
      name: 'refused JobAck',
      type: 'JobAck',
      value: { job_id: 'j1', accepted: false, reason: 'executor queue full' },
      bytes: '0a026a31' + '1a13' + ascii('executor queue full')
    },
    { name: 'accepted JobAck', type: 'JobAck', value: { job_id: 'j1', accepted: true, reason: '' }, bytes: '0a026a311001' },
    { name: 'all-default JobAck', type: 'JobAck', value: { job_id: '', accepted: false, reason: '' }, bytes: '' },
    { name: 'JobAssignment without spec', type: 'JobAssignment', value: {}, bytes: '' },
    {
      name: 'HeartBeat leaves off false and zero',
      type: 'HeartBeat',
      value: { peer_id: 'p', uptime_percent: 50, is_busy: false, jobs_completed: 0 },
      bytes: '0a0170' + '15' + '00004842'
    },
    {
      name: 'JobSpec with limits, backend and code',
      type: 'JobSpec',
      value: { job_id: 'abc', max_duration_secs: 300, memory_limit_mb: 512, required_backend: 'Metal', code_bytes: Buffer.from('x=1') },
      bytes: '0a03616263' + '18ac02' + '208004' + '3002' + '4a03783d31'
    },
    { name: 'unknown enum number is kept', type: 'GpuInfo', value: { backend: 7 }, bytes: '1807' },
    {
      name: 'negative enum takes ten bytes',
      type: 'GpuInfo',
      value: { backend: -1 },
      bytes: '18ffffffffffffffffff01'
    }
  ]
  for (const c of cases) {
    it(c.name, () => {
      const bytes = encode(c.type, c.value)
      assert.equal(hex(bytes), c.bytes)
      const back = decode(c.type, bytes)
      for (const [key, value] of Object.entries(c.value)) {
        const got = back[key]
        if (value instanceof Uint8Array) assert.deepEqual(Buffer.from(got), Buffer.from(value))
        else assert.deepEqual(got, value)
      }
    })
  }

  it('the refused JobAck is 25 bytes', () => {
    assert.equal(encode('JobAck', { job_id: 'j1', accepted: false, reason: 'executor queue full' }).length, 25)
  })
})

describe('Envelope', () => {
  const members = [
    ['WorkerCapabilities', 1], ['JobAssignment', 2], ['JobAccepted', 3], ['JobRejected', 4], ['LogLine', 5],
    ['TransferChunk', 6], ['TransferAck', 7], ['JobCompleted', 8], ['HeartBeat', 9], ['RegisterWorker', 10],
    ['RegisterWorkerAck', 11]
  ]
  for (const [type, number] of members) {
    it(`${type} is member ${number}, written even when empty`, () => {
      const bytes = encodeEnvelope(type, {})
      assert.equal(hex(bytes), hex([(number << 3) | 2, 0]))
      assert.equal(decodeEnvelope(bytes).type, type)
    })
  }

  it('RegisterWorkerAck inside an Envelope', () => {
    const bytes = encodeEnvelope('RegisterWorkerAck', { success: true, user_id: 'local-user' })
    assert.equal(hex(bytes), '5a0e' + '0801' + '1a0a' + ascii('local-user'))
  })

  it('RegisterWorker carries token and capabilities', () => {
    const bytes = encodeEnvelope('RegisterWorker', {
      peer_id: 'w', jwt_token: 't', capabilities: { cpu: { cores: 8 }, gpus: [{ name: 'g', backend: 'Metal' }] }
    })
    // 52 = field 10, then RegisterWorker { 1:"w" 2:"t" 3:{ 2:{1:"g" 3:2} 3:{2:8} } }
    assert.equal(hex(bytes), '5213' + '0a0177' + '120174' + '1a0b' + '12050a0167' + '1802' + '1a021008')
    const { type, body } = decodeEnvelope(bytes)
    assert.equal(type, 'RegisterWorker')
    assert.equal(body.capabilities.gpus[0].backend, 'Metal')
    assert.equal(body.capabilities.cpu.cores, 8)
  })

  it('zero bytes decode to an Envelope without payload', () => {
    assert.deepEqual(decodeEnvelope(new Uint8Array(0)), { type: null, member: null, body: null })
  })

  it('fields numbered 12 and up are skipped', () => {
    const bytes = Buffer.from('62020801' + '420a0a08' + ascii('job-0001'), 'hex')
    const { type, body } = decodeEnvelope(bytes)
    assert.equal(type, 'JobCompleted')
    assert.equal(body.job_id, 'job-0001')
  })

  it('a truncated request does not decode', () => {
    assert.throws(() => decodeEnvelope(Uint8Array.from([0x0a, 0x10, 0x01, 0x02])))
  })
})

describe('job protocol frames', () => {
  it('prefix the payload with its 4-byte big-endian length', () => {
    const payload = encode('JobAck', { job_id: 'j1', accepted: false, reason: 'executor queue full' })
    assert.equal(hex(frame(payload)).slice(0, 8), '00000019')
    assert.equal(hex(frame(new Uint8Array(0))), '00000000')
    assert.equal(hex(frame(new Uint8Array(0x01020304 & 0x3ff))).slice(0, 8), '00000304')
  })
})

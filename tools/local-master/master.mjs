#!/usr/bin/env node
// Local bootstrap and master peer in one process, for running the worker on this
// machine and for end-to-end tests. Loopback only.
import './lib/polyfill.mjs'
import { createHash, randomBytes, timingSafeEqual } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { performance } from 'node:perf_hooks'
import { createInterface } from 'node:readline'
import { parseArgs } from 'node:util'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayServer } from '@libp2p/circuit-relay-v2'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { webSockets } from '@libp2p/websockets'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { request, respond } from './lib/framing.mjs'
import { loadOrCreateKey } from './lib/keyfile.mjs'
import { decode, decodeEnvelope, encode, encodeEnvelope } from './lib/messages.mjs'
import {
  GARBAGE_REQUEST, HEARTBEAT_TOPIC, IDENTIFY_PROTOCOL_VERSION, JOB_PROTOCOL, JOB_REQUEST_TIMEOUT_MS,
  KAD_PROTOCOL, MASTER_AGENT
} from './lib/protocols.mjs'
import { RENDEZVOUS_PROTOCOL, RendezvousServer, ResponseStatus } from './lib/rendezvous.mjs'
import { createReporter } from './lib/report.mjs'

const USAGE = `Usage: node master.mjs [options]

Network
  --port N                 TCP port on 127.0.0.1 (default 9000, 0 = any free port)
  --ws-port N              WebSocket port on 127.0.0.1 (default 9001, 0 = any free port)
  --key-file PATH          keep the master's key (and so its peer id) in PATH across restarts
  --agent TEXT             identify agent version to announce (default master/0.1.0)
  --dial MULTIADDR         dial this peer once started (repeatable), e.g. a worker's /p2p/ address
Jobs (sent to each worker once, after it registered)
  --job FILE               Python file to send as a job; repeatable
  --repeat N               send the job list N times (default 1)
  --flood N                send N jobs at once instead of one after another
  --job-id ID              job id (with several jobs: ID-1, ID-2, ...)
  --max-duration SECS      max_duration_secs of each job (default 30)
  --memory-mb MB           memory_limit_mb of each job (default 256)
  --requirements FILE      requirements.txt content for each job
  --job-delay-ms MS        wait this long before each job (default 0)
  --no-registration-needed send jobs as soon as a peer has identified
  --exit-when-done         stop once every job sent has been reported (exit 0 when all succeeded)
Registration and answers
  --expect-token TOKEN     refuse registrations with another token (or env LOCAL_MASTER_EXPECT_TOKEN)
  --reject-registration    refuse every registration
  --user-id ID             user_id granted on registration (default local-user)
  --register-reply MODE    answer RegisterWorker with: ack (default), empty, garbage
  --reject-completed       answer JobCompleted with accepted false
  --drop-completed N       read the first N JobCompleted reports and reset their streams unanswered
Test helpers
  --rendezvous-ttl SECS    largest rendezvous ttl granted (default and at most 7200)
  --rendezvous-reject STATUS  refuse every rendezvous REGISTER with STATUS (e.g. E_UNAVAILABLE)
  --hang-up-after-ms MS    close the connection to a worker MS after its first accepted registration
  --send-garbage           send an undecodable job request before the jobs
  --send-no-spec           send a JobAssignment without spec before the jobs
  --send-raw HEX           send these bytes as a job request before the jobs (repeatable)
  --control                read commands from standard input, one per line:
                             jobs FILE COUNT [WINDOW]  send COUNT copies of FILE to the last worker
                             that became ready, at most WINDOW unreported at a time (default: all)
                             hangup  close every connection to that worker
  --print-json             one JSON object per line for each event
  -h, --help               this text
`

function fail (message) {
  process.stderr.write(`master: ${message}\n\n${USAGE}`)
  process.exit(2)
}

function parseOptions (argv) {
  let values
  try {
    ({ values } = parseArgs({
      args: argv,
      options: {
        port: { type: 'string', default: '9000' },
        'ws-port': { type: 'string', default: '9001' },
        'key-file': { type: 'string' },
        agent: { type: 'string', default: MASTER_AGENT },
        dial: { type: 'string', multiple: true, default: [] },
        job: { type: 'string', multiple: true, default: [] },
        repeat: { type: 'string', default: '1' },
        flood: { type: 'string' },
        'job-id': { type: 'string' },
        'max-duration': { type: 'string', default: '30' },
        'memory-mb': { type: 'string', default: '256' },
        requirements: { type: 'string' },
        'job-delay-ms': { type: 'string', default: '0' },
        'no-registration-needed': { type: 'boolean', default: false },
        'exit-when-done': { type: 'boolean', default: false },
        'expect-token': { type: 'string' },
        'reject-registration': { type: 'boolean', default: false },
        'user-id': { type: 'string', default: 'local-user' },
        'register-reply': { type: 'string', default: 'ack' },
        'reject-completed': { type: 'boolean', default: false },
        'drop-completed': { type: 'string', default: '0' },
        'rendezvous-ttl': { type: 'string', default: '7200' },
        'rendezvous-reject': { type: 'string' },
        'hang-up-after-ms': { type: 'string' },
        'send-garbage': { type: 'boolean', default: false },
        'send-no-spec': { type: 'boolean', default: false },
        'send-raw': { type: 'string', multiple: true, default: [] },
        control: { type: 'boolean', default: false },
        'print-json': { type: 'boolean', default: false },
        help: { type: 'boolean', short: 'h', default: false }
      }
    }))
  } catch (err) {
    fail(err.message)
  }
  if (values.help) {
    process.stdout.write(USAGE)
    process.exit(0)
  }
  const int = (name, min, max) => {
    const text = values[name]
    if (!/^\d+$/.test(text) || Number(text) < min || Number(text) > max) fail(`--${name} must be a whole number from ${min} to ${max}`)
    return Number(text)
  }
  const opts = {
    port: int('port', 0, 65535),
    wsPort: int('ws-port', 0, 65535),
    keyFile: values['key-file'],
    agent: values.agent,
    dial: values.dial,
    jobFiles: values.job,
    repeat: int('repeat', 1, 100000),
    flood: values.flood == null ? null : int('flood', 1, 100000),
    jobId: values['job-id'],
    maxDuration: int('max-duration', 0, Number.MAX_SAFE_INTEGER),
    memoryMb: int('memory-mb', 0, Number.MAX_SAFE_INTEGER),
    requirementsFile: values.requirements,
    jobDelayMs: int('job-delay-ms', 0, 86_400_000),
    noRegistrationNeeded: values['no-registration-needed'],
    exitWhenDone: values['exit-when-done'],
    expectToken: values['expect-token'] ?? process.env.LOCAL_MASTER_EXPECT_TOKEN,
    rejectRegistration: values['reject-registration'],
    userId: values['user-id'],
    registerReply: values['register-reply'],
    rejectCompleted: values['reject-completed'],
    dropCompleted: int('drop-completed', 0, 100000),
    rendezvousTtl: int('rendezvous-ttl', 1, 7200),
    rendezvousReject: values['rendezvous-reject'],
    hangUpAfterMs: values['hang-up-after-ms'] == null ? null : int('hang-up-after-ms', 0, 86_400_000),
    sendGarbage: values['send-garbage'],
    sendNoSpec: values['send-no-spec'],
    sendRaw: values['send-raw'],
    control: values.control,
    printJson: values['print-json']
  }
  if (!['ack', 'empty', 'garbage'].includes(opts.registerReply)) fail('--register-reply must be ack, empty or garbage')
  if (opts.rendezvousReject != null && !(opts.rendezvousReject in ResponseStatus && ResponseStatus[opts.rendezvousReject] !== 0)) {
    fail(`--rendezvous-reject must be one of ${Object.keys(ResponseStatus).filter((k) => k !== 'OK').join(', ')}`)
  }
  if (opts.flood != null && opts.jobFiles.length === 0) fail('--flood needs at least one --job')
  for (const hex of opts.sendRaw) {
    if (!/^([0-9a-fA-F]{2})*$/.test(hex)) fail('--send-raw takes an even number of hex digits')
  }
  for (const addr of opts.dial) {
    try {
      multiaddr(addr)
    } catch (err) {
      fail(`--dial ${addr}: ${err.message}`)
    }
  }
  return opts
}

function readJobs (opts) {
  const read = (file) => {
    try {
      return readFileSync(file)
    } catch (err) {
      fail(`cannot read ${file}: ${err.message}`)
    }
  }
  const codes = opts.jobFiles.map((file) => ({ file, code: read(file) }))
  const requirements = opts.requirementsFile != null ? read(opts.requirementsFile) : new Uint8Array(0)
  let list = []
  if (opts.flood != null) {
    for (let i = 0; i < opts.flood; i++) list.push(codes[i % codes.length])
  } else {
    for (let r = 0; r < opts.repeat; r++) list = list.concat(codes)
  }
  // The worker names job directories and containers after the first 8 bytes of
  // the id, so generated ids begin with 8 random hex digits.
  const jobId = (i) => {
    if (opts.jobId == null) return `${randomBytes(4).toString('hex')}-job-${i + 1}`
    return list.length === 1 ? opts.jobId : `${opts.jobId}-${i + 1}`
  }
  return { requirements, jobs: list.map((entry, i) => ({ ...entry, requirements, jobId: jobId(i) })) }
}

function sameSecret (given, expected) {
  const a = createHash('sha256').update(given).digest()
  const b = createHash('sha256').update(expected).digest()
  return timingSafeEqual(a, b)
}

function summariseCapabilities (caps) {
  if (caps == null) return null
  return {
    gpus: caps.gpus.map((g) => ({ name: g.name, vram_mb: g.vram_mb, backend: g.backend })),
    cpu: caps.cpu == null ? null : { model: caps.cpu.model, cores: caps.cpu.cores, threads: caps.cpu.threads, freq_mhz: caps.cpu.freq_mhz },
    ram_mb: caps.ram_mb,
    disk_mb: caps.disk_mb,
    os: caps.os,
    worker_version: caps.worker_version
  }
}

const portOf = (addr) => (addr == null ? null : Number(addr.split('/')[4]))

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function main () {
  const opts = parseOptions(process.argv.slice(2))
  const report = createReporter({ json: opts.printJson, name: 'master' })
  const { requirements, jobs } = readJobs(opts)

  const { privateKey, created } = await loadOrCreateKey(opts.keyFile)
  const rendezvousServer = new RendezvousServer({
    maxTtl: opts.rendezvousTtl,
    rejectWith: opts.rendezvousReject ?? null,
    events: (e) => {
      switch (e.kind) {
        case 'registered':
          report('rendezvous_registered', { namespace: e.namespace, ttl: e.ttl, requested_ttl: e.requestedTtl, peer_id: e.peerId, addrs: e.addrs })
          break
        case 'rejected':
          report('rendezvous_rejected', { namespace: e.namespace, peer_id: e.peerId, status: e.status, status_text: e.statusText })
          break
        case 'unregistered':
          report('rendezvous_unregistered', { namespace: e.namespace, peer_id: e.peerId })
          break
        case 'discovered':
          report('rendezvous_discovered', { namespace: e.namespace, peer_id: e.peerId, count: e.count })
          break
        default:
          report('error', { context: 'rendezvous', peer_id: e.peerId, error: e.error })
      }
    }
  })

  const node = await createLibp2p({
    privateKey,
    start: false,
    addresses: {
      listen: [`/ip4/127.0.0.1/tcp/${opts.port}`, `/ip4/127.0.0.1/tcp/${opts.wsPort}/ws`]
    },
    transports: [tcp(), webSockets()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify({ agentVersion: opts.agent }),
      ping: ping(),
      dht: kadDHT({ protocol: KAD_PROTOCOL, clientMode: false, peerInfoMapper: passthroughMapper }),
      pubsub: gossipsub({ allowPublishToZeroTopicPeers: true }),
      relay: circuitRelayServer()
    }
  })
  // js identify has no option for the protocol version text; the worker sends ours.
  node.services.identify.host.protocolVersion = IDENTIFY_PROTOCOL_VERSION

  const masterPeerId = node.peerId.toString()
  const dispatched = new Set()
  const outstanding = new Map() // job id -> state of a job sent and not yet reported
  const results = []
  let stopping = false

  const stop = async (code) => {
    if (stopping) return
    stopping = true
    report('stopping', {})
    try {
      await node.stop()
    } catch (err) {
      report('error', { context: 'stop', error: err.message })
    }
    report('stopped', {})
    process.exit(code)
  }

  const checkDone = () => {
    if (!opts.exitWhenDone || jobs.length === 0) return
    if (results.length < jobs.length || outstanding.size > 0) return
    const allOk = results.every((r) => r.success)
    report('done', { jobs: results.length, succeeded: results.filter((r) => r.success).length })
    stop(allOk ? 0 : 1)
  }

  const finishJob = (jobId, success) => {
    const entry = outstanding.get(jobId)
    if (entry == null) return
    outstanding.delete(jobId)
    // Jobs of --control batches are counted by their batch only.
    if (entry.onDone != null) {
      entry.onDone(success)
      return
    }
    results.push({ jobId, success })
    checkDone()
  }

  // Sends one job request and reads the bare JobAck that answers it.
  const sendRequest = async (peerId, payload, fields) => {
    const peer = peerId.toString()
    try {
      const signal = AbortSignal.timeout(JOB_REQUEST_TIMEOUT_MS)
      const stream = await node.dialProtocol(peerId, JOB_PROTOCOL, { signal })
      const answer = await request(stream, payload, { signal })
      let ack
      try {
        ack = decode('JobAck', answer)
      } catch (err) {
        report('error', { context: 'decode JobAck', peer_id: peer, ...fields, error: err.message, bytes: answer.length })
        return null
      }
      report('job_ack', { peer_id: peer, ...fields, ack_job_id: ack.job_id, accepted: ack.accepted, reason: ack.reason })
      return ack
    } catch (err) {
      report('error', { context: 'job request', peer_id: peer, ...fields, error: err.message })
      return null
    }
  }

  const sendJob = async (peerId, job, hooks = {}) => {
    const assignment = {
      spec: {
        job_id: job.jobId,
        hirer_id: opts.userId,
        max_duration_secs: opts.maxDuration,
        memory_limit_mb: opts.memoryMb,
        required_backend: 'CpuOnly',
        code_bytes: job.code,
        requirements_bytes: job.requirements
      },
      master_peer_id: masterPeerId
    }
    const entry = { peer: peerId.toString(), sentAt: 0, onDone: hooks.onDone }
    outstanding.set(job.jobId, entry)
    report('job_sent', {
      peer_id: peerId.toString(),
      job_id: job.jobId,
      file: job.file,
      code_bytes: job.code.length,
      requirements_bytes: job.requirements.length,
      max_duration_secs: opts.maxDuration,
      memory_limit_mb: opts.memoryMb
    })
    entry.sentAt = performance.now()
    const ack = await sendRequest(peerId, encode('JobAssignment', assignment), { job_id: job.jobId })
    hooks.onAck?.(ack)
    // A refused or lost job will never be reported; count it as failed.
    if (ack == null || !ack.accepted) finishJob(job.jobId, false)
  }

  // Jobs go out once per connection: a worker registers again only after it lost
  // the connection, and identify repeats itself every few minutes.
  const dispatch = async (peerId) => {
    const peer = peerId.toString()
    if (dispatched.has(peer) || stopping) return
    dispatched.add(peer)
    if (opts.sendGarbage) {
      report('garbage_sent', { peer_id: peer, bytes: GARBAGE_REQUEST.length })
      await sendRequest(peerId, GARBAGE_REQUEST, { kind: 'garbage' })
    }
    if (opts.sendNoSpec) {
      report('no_spec_sent', { peer_id: peer })
      await sendRequest(peerId, encode('JobAssignment', { master_peer_id: masterPeerId }), { kind: 'no_spec' })
    }
    for (const hex of opts.sendRaw) {
      report('raw_sent', { peer_id: peer, hex })
      await sendRequest(peerId, Uint8Array.from(Buffer.from(hex, 'hex')), { kind: 'raw', hex })
    }
    if (opts.flood != null) {
      if (opts.jobDelayMs > 0) await sleep(opts.jobDelayMs)
      await Promise.all(jobs.map((job) => sendJob(peerId, job)))
      return
    }
    for (const job of jobs) {
      if (opts.jobDelayMs > 0) await sleep(opts.jobDelayMs)
      if (stopping) return
      await sendJob(peerId, job)
    }
  }

  // Simulates the loss of the bootstrap connection, once per worker.
  const hungUp = new Set()
  const scheduleHangUp = (peerId) => {
    const peer = peerId.toString()
    if (opts.hangUpAfterMs == null || hungUp.has(peer)) return
    hungUp.add(peer)
    setTimeout(() => {
      if (stopping) return
      report('hanging_up', { peer_id: peer })
      node.hangUp(peerId).catch((err) => report('error', { context: 'hang up', peer_id: peer, error: err.message }))
    }, opts.hangUpAfterMs)
  }

  // The peer that --control batches go to: the last one that became ready for jobs.
  let lastWorker = null

  const startDispatch = (peerId) => {
    lastWorker = peerId
    dispatch(peerId).catch((err) => report('error', { context: 'dispatch', peer_id: peerId.toString(), error: err.message }))
  }

  const answerRegister = (peer, body) => {
    const token = body.jwt_token ?? ''
    let error = ''
    if (opts.rejectRegistration) error = 'registration refused by local master'
    else if (opts.expectToken != null && !sameSecret(token, opts.expectToken)) error = 'invalid token'
    const accepted = error === ''
    report('register_received', {
      peer_id: peer.toString(),
      worker_peer_id: body.peer_id,
      // proto3 cannot tell an empty token from a missing one.
      token_present: token.length > 0,
      token_length: Buffer.byteLength(token, 'utf8'),
      capabilities: summariseCapabilities(body.capabilities),
      accepted,
      user_id: accepted ? opts.userId : '',
      error,
      reply: opts.registerReply
    })
    let payload
    if (opts.registerReply === 'empty') payload = new Uint8Array(0)
    else if (opts.registerReply === 'garbage') payload = GARBAGE_REQUEST
    else {
      payload = encodeEnvelope('RegisterWorkerAck', accepted
        ? { success: true, user_id: opts.userId }
        : { success: false, error })
    }
    const after = () => {
      if (accepted && !opts.noRegistrationNeeded) startDispatch(peer)
      if (accepted) scheduleHangUp(peer)
    }
    return { payload, after }
  }

  // Reports that --drop-completed leaves unanswered: the worker sees its request fail.
  let reportsToDrop = opts.dropCompleted
  class DroppedReport extends Error {}

  const answerCompleted = (peer, body) => {
    const entry = outstanding.get(body.job_id)
    const known = entry != null
    const answered = reportsToDrop === 0
    if (!answered) reportsToDrop--
    report('job_completed', {
      peer_id: peer.toString(),
      job_id: body.job_id,
      success: body.success,
      output: body.output,
      error_message: body.error_message,
      result_size_bytes: body.result_size_bytes,
      duration_secs: body.duration_secs,
      known,
      // From the job request's send to this report, in milliseconds.
      latency_ms: known ? Math.round((performance.now() - entry.sentAt) * 1000) / 1000 : null,
      answered
    })
    if (!answered) return { drop: true }
    const payload = opts.rejectCompleted
      ? encode('JobAck', { job_id: body.job_id, accepted: false, reason: 'report refused by local master' })
      : encode('JobAck', { job_id: body.job_id, accepted: true })
    return { payload, after: () => finishJob(body.job_id, body.success) }
  }

  const answerRequest = (peer, bytes) => {
    let envelope
    try {
      envelope = decodeEnvelope(bytes)
    } catch (err) {
      report('error', { context: 'decode request', peer_id: peer.toString(), error: err.message, bytes: bytes.length })
      return { payload: encode('JobAck', { accepted: false, reason: `failed to decode Envelope: ${err.message}` }) }
    }
    switch (envelope.type) {
      case 'RegisterWorker':
        return answerRegister(peer, envelope.body)
      case 'JobCompleted':
        return answerCompleted(peer, envelope.body)
      default:
        report('unexpected_request', { peer_id: peer.toString(), payload_type: envelope.type, bytes: bytes.length })
        return { payload: encode('JobAck', { accepted: false, reason: `unexpected request ${envelope.type ?? 'without payload'}` }) }
    }
  }

  await node.handle(JOB_PROTOCOL, ({ stream, connection }) => {
    const peer = connection.remotePeer
    let after = null
    respond(stream, async (bytes) => {
      const answer = answerRequest(peer, bytes)
      if (answer.drop) throw new DroppedReport('report dropped by --drop-completed')
      after = answer.after ?? null
      return answer.payload
    }, { signal: AbortSignal.timeout(JOB_REQUEST_TIMEOUT_MS) })
      .then(() => after?.())
      .catch((err) => {
        if (!(err instanceof DroppedReport)) {
          report('error', { context: 'job protocol inbound', peer_id: peer.toString(), error: err.message })
        }
        stream.abort(err)
      })
  }, { maxInboundStreams: 100, maxOutboundStreams: 100 })

  await node.handle(RENDEZVOUS_PROTOCOL, (data) => { rendezvousServer.handle(data) }, { maxInboundStreams: 100 })

  node.addEventListener('peer:connect', (evt) => {
    report('peer_connected', { peer_id: evt.detail.toString() })
  })
  node.addEventListener('peer:disconnect', (evt) => {
    dispatched.delete(evt.detail.toString())
    report('peer_disconnected', { peer_id: evt.detail.toString() })
  })
  node.addEventListener('peer:identify', (evt) => {
    const info = evt.detail
    report('peer_identified', {
      peer_id: info.peerId.toString(),
      agent_version: info.agentVersion ?? '',
      protocol_version: info.protocolVersion ?? '',
      protocols: info.protocols,
      listen_addrs: info.listenAddrs.map((a) => a.toString())
    })
    if (opts.noRegistrationNeeded && !(info.agentVersion ?? '').startsWith('master/')) {
      startDispatch(info.peerId)
    }
  })

  node.services.pubsub.addEventListener('message', (evt) => {
    const msg = evt.detail
    if (msg.topic !== HEARTBEAT_TOPIC) return
    const from = msg.type === 'signed' ? msg.from.toString() : null
    try {
      const envelope = decodeEnvelope(msg.data)
      if (envelope.type !== 'HeartBeat') {
        report('error', { context: 'heartbeat topic', from, error: `unexpected payload ${envelope.type}` })
        return
      }
      const hb = envelope.body
      report('heartbeat', {
        from,
        peer_id: hb.peer_id,
        uptime_percent: hb.uptime_percent,
        is_busy: hb.is_busy,
        jobs_completed: hb.jobs_completed,
        bytes: msg.data.length,
        data_hex: Buffer.from(msg.data).toString('hex')
      })
    } catch (err) {
      report('error', { context: 'decode heartbeat', from, error: err.message })
    }
  })

  // --control: COUNT copies of FILE, at most WINDOW unreported at a time.
  let batches = 0
  const runBatch = async (file, count, window) => {
    const batch = ++batches
    const peerId = lastWorker
    if (peerId == null) {
      report('error', { context: 'control', batch, error: 'no worker is ready for jobs yet' })
      return
    }
    let code
    try {
      code = readFileSync(file)
    } catch (err) {
      report('error', { context: 'control', batch, error: `cannot read ${file}: ${err.message}` })
      return
    }
    const prefix = randomBytes(4).toString('hex')
    const counts = { accepted: 0, refused: 0, succeeded: 0, finished: 0 }
    const started = performance.now()
    await new Promise((resolve) => {
      let next = 0
      let inFlight = 0
      const pump = () => {
        while (inFlight < window && next < count && !stopping) {
          const job = { file, code, requirements, jobId: `${prefix}-b${batch}-${++next}` }
          inFlight++
          sendJob(peerId, job, {
            onAck: (ack) => { if (ack?.accepted) counts.accepted++; else counts.refused++ },
            onDone: (ok) => {
              inFlight--
              counts.finished++
              if (ok) counts.succeeded++
              if (counts.finished === count) resolve()
              else pump()
            }
          }).catch((err) => report('error', { context: 'control job', batch, error: err.message }))
        }
      }
      pump()
    })
    report('batch_done', {
      batch,
      file,
      jobs: count,
      accepted: counts.accepted,
      refused: counts.refused,
      succeeded: counts.succeeded,
      elapsed_ms: Math.round((performance.now() - started) * 1000) / 1000
    })
  }

  const runCommand = (line) => {
    const words = line.trim().split(/\s+/).filter((w) => w !== '')
    if (words.length === 0) return
    const whole = (text) => (/^\d+$/.test(text ?? '') ? Number(text) : null)
    if (words[0] === 'jobs' && words.length >= 3 && words.length <= 4) {
      const count = whole(words[2])
      const window = words.length === 4 ? whole(words[3]) : count
      if (count != null && count > 0 && window != null && window > 0) {
        runBatch(words[1], count, window).catch((err) => report('error', { context: 'control', error: err.message }))
        return
      }
    }
    if (words[0] === 'hangup' && words.length === 1) {
      // Cuts every connection to the last ready worker, as a network outage would.
      if (lastWorker == null) return report('error', { context: 'control', error: 'no worker is ready yet' })
      report('hanging_up', { peer_id: lastWorker.toString() })
      node.hangUp(lastWorker).catch((err) => report('error', { context: 'hang up', error: err.message }))
      return
    }
    report('error', { context: 'control', error: `unknown command: ${line.trim()}` })
  }

  process.on('SIGINT', () => { stop(0) })
  process.on('SIGTERM', () => { stop(0) })

  await node.start()
  node.services.pubsub.subscribe(HEARTBEAT_TOPIC)
  const multiaddrs = node.getMultiaddrs().map((a) => a.toString())
  report('listening', {
    peer_id: masterPeerId,
    multiaddrs,
    tcp: multiaddrs.find((a) => a.includes('/tcp/') && !a.includes('/ws')) ?? null,
    ws: multiaddrs.find((a) => a.includes('/ws')) ?? null,
    tcp_port: portOf(multiaddrs.find((a) => !a.includes('/ws'))),
    ws_port: portOf(multiaddrs.find((a) => a.includes('/ws'))),
    key_file: opts.keyFile ?? null,
    key_created: created,
    jobs: jobs.length
  })
  for (const addr of opts.dial) {
    node.dial(multiaddr(addr))
      .then((connection) => report('dialed', { addr, peer_id: connection.remotePeer.toString() }))
      .catch((err) => report('error', { context: 'dial', addr, error: err.message }))
  }
  if (opts.control) createInterface({ input: process.stdin }).on('line', runCommand)
  if (!opts.printJson) {
    const tcpPort = portOf(multiaddrs.find((a) => !a.includes('/ws')))
    process.stdout.write(`  start the worker with WORKER_BOOTSTRAP_ADDR=/ip4/127.0.0.1/tcp/${tcpPort} (its default when the port is 9000)` +
      ` and WORKER_AUTH_TOKEN set${opts.expectToken != null ? ' to the expected token' : ''}\n`)
  }
}

main().catch((err) => {
  process.stderr.write(`master: ${err.stack ?? err.message}\n`)
  process.exit(1)
})

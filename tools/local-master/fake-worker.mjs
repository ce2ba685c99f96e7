#!/usr/bin/env node
// A stand-in worker for testing the local master only: it dials the master,
// registers at its rendezvous point, sends RegisterWorker, publishes a heartbeat,
// acknowledges job assignments and reports each job with made-up output. It runs
// no job code.
import './lib/polyfill.mjs'
import { parseArgs } from 'node:util'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { webSockets } from '@libp2p/websockets'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { request, respond } from './lib/framing.mjs'
import { decode, decodeEnvelope, encode, encodeEnvelope } from './lib/messages.mjs'
import {
  HEARTBEAT_TOPIC, IDENTIFY_PROTOCOL_VERSION, JOB_PROTOCOL, JOB_REQUEST_TIMEOUT_MS, WORKER_AGENT, WORKER_NAMESPACE
} from './lib/protocols.mjs'
import { registerAt, signedPeerRecord } from './lib/rendezvous.mjs'
import { createReporter } from './lib/report.mjs'

const USAGE = `Usage: node fake-worker.mjs --master MULTIADDR [options]

  --master MULTIADDR   master address including /p2p/<peer id>
  --token TOKEN        account token for RegisterWorker (or env WORKER_AUTH_TOKEN);
                       without one no RegisterWorker is sent
  --ttl SECS           rendezvous ttl to request (default 7200; 0 = leave it off)
  --fail-jobs          report every job as failed
  --complete-delay-ms  wait this long before reporting a job (default 100)
  --print-json         one JSON object per line for each event
`

function parseOptions () {
  const { values } = parseArgs({
    options: {
      master: { type: 'string' },
      token: { type: 'string' },
      ttl: { type: 'string', default: '7200' },
      'fail-jobs': { type: 'boolean', default: false },
      'complete-delay-ms': { type: 'string', default: '100' },
      'print-json': { type: 'boolean', default: false },
      help: { type: 'boolean', short: 'h', default: false }
    }
  })
  if (values.help || values.master == null) {
    process.stdout.write(USAGE)
    process.exit(values.help ? 0 : 2)
  }
  return {
    master: multiaddr(values.master),
    token: values.token ?? process.env.WORKER_AUTH_TOKEN,
    ttl: Number(values.ttl),
    failJobs: values['fail-jobs'],
    completeDelayMs: Number(values['complete-delay-ms']),
    printJson: values['print-json']
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function main () {
  const opts = parseOptions()
  const report = createReporter({ json: opts.printJson, name: 'fake-worker' })
  const privateKey = await generateKeyPair('Ed25519')
  const peerId = peerIdFromPrivateKey(privateKey)

  const node = await createLibp2p({
    privateKey,
    start: false,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp(), webSockets()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify({ agentVersion: WORKER_AGENT }),
      ping: ping(),
      pubsub: gossipsub({ allowPublishToZeroTopicPeers: false })
    }
  })
  node.services.identify.host.protocolVersion = IDENTIFY_PROTOCOL_VERSION

  let masterPeer = null
  let jobsCompleted = 0

  const sendToMaster = async (typeName, body) => {
    const signal = AbortSignal.timeout(JOB_REQUEST_TIMEOUT_MS)
    const stream = await node.dialProtocol(masterPeer, JOB_PROTOCOL, { signal })
    return request(stream, encodeEnvelope(typeName, body), { signal })
  }

  const completeJob = async (jobId) => {
    await sleep(opts.completeDelayMs)
    const output = opts.failJobs ? `fake failure of ${jobId}\n` : `fake output of ${jobId}\n`
    const completed = {
      job_id: jobId,
      success: !opts.failJobs,
      error_message: opts.failJobs ? output : '',
      result_size_bytes: Buffer.byteLength(output),
      output
    }
    report('completed_sent', { job_id: jobId, success: completed.success })
    try {
      const answer = await sendToMaster('JobCompleted', completed)
      const ack = decode('JobAck', answer)
      jobsCompleted++
      report('completed_ack', { job_id: ack.job_id, accepted: ack.accepted, reason: ack.reason })
    } catch (err) {
      report('error', { context: 'JobCompleted', job_id: jobId, error: err.message })
    }
  }

  await node.handle(JOB_PROTOCOL, ({ stream, connection }) => {
    const from = connection.remotePeer
    let accepted = null
    respond(stream, async (bytes) => {
      if (masterPeer == null || !from.equals(masterPeer)) {
        report('job_refused', { peer_id: from.toString(), reason: 'not the master' })
        return encode('JobAck', { accepted: false, reason: 'not the identified master' })
      }
      let assignment
      try {
        assignment = decode('JobAssignment', bytes)
      } catch (err) {
        const reason = `failed to decode Protobuf message: ${err.message}`
        report('job_refused', { peer_id: from.toString(), reason })
        return encode('JobAck', { accepted: false, reason })
      }
      const jobId = assignment.spec?.job_id ?? ''
      report('job_received', {
        job_id: jobId,
        has_spec: assignment.spec != null,
        code_bytes: assignment.spec?.code_bytes.length ?? 0,
        max_duration_secs: assignment.spec?.max_duration_secs ?? 0,
        memory_limit_mb: assignment.spec?.memory_limit_mb ?? 0,
        master_peer_id: assignment.master_peer_id
      })
      if (assignment.spec != null) accepted = jobId
      return encode('JobAck', { job_id: jobId, accepted: true })
    }, { signal: AbortSignal.timeout(JOB_REQUEST_TIMEOUT_MS) })
      .then(() => { if (accepted != null) completeJob(accepted) })
      .catch((err) => report('error', { context: 'job protocol inbound', error: err.message }))
  })

  const onMaster = async (peer) => {
    masterPeer = peer
    try {
      const spr = await signedPeerRecord({
        peerId,
        privateKey,
        multiaddrs: node.getMultiaddrs().map((a) => a.decapsulateCode(421))
      })
      const result = await registerAt(node, peer, {
        namespace: WORKER_NAMESPACE,
        ttl: opts.ttl > 0 ? opts.ttl : undefined,
        signedPeerRecord: spr
      })
      report('rendezvous_response', { status: result.statusName, status_text: result.statusText, ttl: result.ttl })
    } catch (err) {
      report('error', { context: 'rendezvous', error: err.message })
    }
    if (opts.token == null) {
      report('registration_skipped', { reason: 'no token' })
    } else {
      try {
        const answer = await sendToMaster('RegisterWorker', {
          peer_id: peerId.toString(),
          jwt_token: opts.token,
          capabilities: {
            cpu: { model: 'Fake CPU', cores: 4, threads: 8, freq_mhz: 3000 },
            ram_mb: 16384,
            disk_mb: 100000,
            os: 'fakeos',
            worker_version: '0.1.0'
          }
        })
        const envelope = decodeEnvelope(answer)
        if (envelope.type === 'RegisterWorkerAck') {
          report('register_ack', { success: envelope.body.success, error: envelope.body.error, user_id: envelope.body.user_id })
        } else {
          report('register_answer', { payload_type: envelope.type, bytes: answer.length })
        }
      } catch (err) {
        report('error', { context: 'RegisterWorker', error: err.message })
      }
    }
    publishHeartbeat()
  }

  // The mesh needs a moment after the subscription exchange; retry until a
  // subscribed peer takes the heartbeat.
  const publishHeartbeat = async () => {
    const data = encodeEnvelope('HeartBeat', { peer_id: peerId.toString(), uptime_percent: 50, is_busy: false, jobs_completed: jobsCompleted })
    for (let attempt = 0; attempt < 50; attempt++) {
      try {
        await node.services.pubsub.publish(HEARTBEAT_TOPIC, data)
        report('heartbeat_published', { attempt })
        return
      } catch {
        await sleep(200)
      }
    }
    report('error', { context: 'heartbeat', error: 'no subscribed peer' })
  }

  node.addEventListener('peer:identify', (evt) => {
    const info = evt.detail
    report('peer_identified', { peer_id: info.peerId.toString(), agent_version: info.agentVersion ?? '' })
    if (masterPeer == null && (info.agentVersion ?? '').length > 6 && info.agentVersion.startsWith('master/')) {
      onMaster(info.peerId)
    }
  })

  const stop = async () => {
    await node.stop().catch(() => {})
    process.exit(0)
  }
  process.on('SIGINT', stop)
  process.on('SIGTERM', stop)

  await node.start()
  node.services.pubsub.subscribe(HEARTBEAT_TOPIC)
  report('started', { peer_id: peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
  await node.dial(opts.master)
}

main().catch((err) => {
  process.stderr.write(`fake-worker: ${err.stack ?? err.message}\n`)
  process.exit(1)
})

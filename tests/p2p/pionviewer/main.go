// pion WebRTC viewer of the door station's WebRTC sessions: it makes an
// offer (H.264 102 + RTX 103 to receive, PCMU both ways), wraps it in the
// signalling JSON with "mode":"webrtc" and "auth", and talks to the device
// through two files the test owns (one JSON message a line, each side
// appends and tails the other's). It writes the received H.264 as Annex-B,
// sends a PCMU pattern, checks the PCMU it receives, and on its end sends a
// "disconnect" message. A JSON summary goes to stdout.
//
//	-out F -in F        signalling files (ours, the device's)
//	-h264 F             received video, Annex-B
//	-secs N             how long to stay connected (after up to 15 s to connect)
//	-auth TEXT          the offer's auth text
//	-bad-fingerprint    announce a fingerprint that is not our certificate's
//	-stun URL           ICE server handed to the device in the offer's token
//	-turn URL -turn-user U -turn-cred C   a TURN server for the same token
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/pion/ice/v2"
	"github.com/pion/interceptor"
	"github.com/pion/rtp/codecs"
	"github.com/pion/webrtc"
	"github.com/pion/webrtc/pkg/media"
)

func fail(format string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, "pionviewer: "+format+"\n", a...)
	os.Exit(2)
}

type header struct {
	From      string `json:"from"`
	To        string `json:"to"`
	SessionID string `json:"sessionid"`
	Type      string `json:"type"`
	TraceID   string `json:"trace_id"`
}

type message struct {
	Header header                 `json:"header"`
	Msg    map[string]interface{} `json:"msg"`
}

type writer struct {
	mu sync.Mutex
	f  *os.File
}

func (w *writer) send(m message) {
	b, err := json.Marshal(m)
	if err != nil {
		fail("marshal: %v", err)
	}
	w.mu.Lock()
	defer w.mu.Unlock()
	w.f.Write(append(b, '\n'))
}

// tail calls fn for every complete line appended to path until stop closes.
func tail(path string, stop <-chan struct{}, fn func(string)) {
	var off int64
	var partial string
	for {
		select {
		case <-stop:
			return
		default:
		}
		f, err := os.Open(path)
		if err == nil {
			f.Seek(off, 0)
			r := bufio.NewReader(f)
			for {
				s, err := r.ReadString('\n')
				off += int64(len(s))
				if err != nil {
					partial += s
					break
				}
				fn(partial + strings.TrimRight(s, "\n"))
				partial = ""
			}
			f.Close()
		}
		time.Sleep(20 * time.Millisecond)
	}
}

func alterFingerprint(sdp string) string {
	lines := strings.Split(sdp, "\r\n")
	for i, l := range lines {
		if strings.HasPrefix(l, "a=fingerprint:") {
			// Flip the last hex digit: same hash, same length, other value.
			b := []byte(l)
			last := b[len(b)-1]
			if last == '0' {
				b[len(b)-1] = '1'
			} else {
				b[len(b)-1] = '0'
			}
			lines[i] = string(b)
		}
	}
	return strings.Join(lines, "\r\n")
}

func main() {
	out := flag.String("out", "", "our signalling file")
	in := flag.String("in", "", "the device's signalling file")
	h264Path := flag.String("h264", "", "received H.264 (Annex-B)")
	secs := flag.Int("secs", 6, "seconds to stay connected")
	auth := flag.String("auth", "", "auth text of the offer")
	badFP := flag.Bool("bad-fingerprint", false, "announce a wrong fingerprint")
	stun := flag.String("stun", "", "ICE server URL for the device's token")
	turn := flag.String("turn", "", "TURN server URL for the device's token (with -turn-user, -turn-cred)")
	turnUser := flag.String("turn-user", "", "TURN user name")
	turnCred := flag.String("turn-cred", "", "TURN credential")
	device := flag.String("device", "dev1", "device id")
	flag.Parse()
	if *out == "" || *in == "" {
		fail("need -out and -in")
	}

	m := &webrtc.MediaEngine{}
	fb := []webrtc.RTCPFeedback{{Type: "nack"}, {Type: "nack", Parameter: "pli"}}
	must := func(err error) {
		if err != nil {
			fail("%v", err)
		}
	}
	must(m.RegisterCodec(webrtc.RTPCodecParameters{RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeH264,
		ClockRate: 90000, SDPFmtpLine: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
		RTCPFeedback: fb}, PayloadType: 102}, webrtc.RTPCodecTypeVideo))
	must(m.RegisterCodec(webrtc.RTPCodecParameters{RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: "video/rtx",
		ClockRate: 90000, SDPFmtpLine: "apt=102"}, PayloadType: 103}, webrtc.RTPCodecTypeVideo))
	must(m.RegisterCodec(webrtc.RTPCodecParameters{RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypePCMU,
		ClockRate: 8000, Channels: 1}, PayloadType: 0}, webrtc.RTPCodecTypeAudio))
	reg := &interceptor.Registry{}
	must(webrtc.RegisterDefaultInterceptors(m, reg))
	se := webrtc.SettingEngine{}
	se.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	se.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	api := webrtc.NewAPI(webrtc.WithMediaEngine(m), webrtc.WithInterceptorRegistry(reg), webrtc.WithSettingEngine(se))
	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	must(err)
	_, err = pc.AddTransceiverFromKind(webrtc.RTPCodecTypeVideo,
		webrtc.RTPTransceiverInit{Direction: webrtc.RTPTransceiverDirectionRecvonly})
	must(err)
	audio, err := webrtc.NewTrackLocalStaticSample(webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypePCMU,
		ClockRate: 8000, Channels: 1}, "audio", "viewer")
	must(err)
	_, err = pc.AddTrack(audio)
	must(err)

	var videoPackets, audioPackets, audioBad, nalBytes int64
	var h264 *os.File
	if *h264Path != "" {
		h264, err = os.Create(*h264Path)
		must(err)
		defer h264.Close()
	}
	var h264mu sync.Mutex
	pc.OnTrack(func(t *webrtc.TrackRemote, _ *webrtc.RTPReceiver) {
		go func() {
			dep := &codecs.H264Packet{}
			for {
				p, _, err := t.ReadRTP()
				if err != nil {
					return
				}
				if t.Kind() == webrtc.RTPCodecTypeVideo {
					atomic.AddInt64(&videoPackets, 1)
					nal, err := dep.Unmarshal(p.Payload)
					if err == nil && h264 != nil {
						h264mu.Lock()
						h264.Write(nal)
						h264mu.Unlock()
						atomic.AddInt64(&nalBytes, int64(len(nal)))
					}
				} else {
					atomic.AddInt64(&audioPackets, 1)
					ok := len(p.Payload) == 160
					for i := 1; ok && i < len(p.Payload); i++ {
						ok = p.Payload[i] == byte(int(p.Payload[0])+i)
					}
					if !ok {
						atomic.AddInt64(&audioBad, 1)
					}
				}
			}
		}()
	})
	var connected int32
	state := make(chan webrtc.PeerConnectionState, 16)
	pc.OnConnectionStateChange(func(s webrtc.PeerConnectionState) {
		if s == webrtc.PeerConnectionStateConnected {
			atomic.StoreInt32(&connected, 1)
		}
		select {
		case state <- s:
		default:
		}
	})

	offer, err := pc.CreateOffer(nil)
	must(err)
	gathered := webrtc.GatheringCompletePromise(pc)
	must(pc.SetLocalDescription(offer))
	<-gathered
	sdp := pc.LocalDescription().SDP
	if *badFP {
		sdp = alterFingerprint(sdp)
	}
	f, err := os.OpenFile(*out, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0600)
	must(err)
	w := &writer{f: f}
	sid := fmt.Sprintf("view-%d", time.Now().UnixNano()%1000000)
	hdr := func(t string) header {
		return header{From: "viewer", To: *device, SessionID: sid, Type: t, TraceID: "trace-" + sid}
	}
	token := []map[string]string{{"urls": *stun}}
	if *turn != "" {
		token = append(token, map[string]string{"urls": *turn, "username": *turnUser, "credential": *turnCred})
	}
	w.send(message{hdr("offer"), map[string]interface{}{"sdp": sdp, "mode": "webrtc", "auth": *auth, "token": token}})

	stop := make(chan struct{})
	answered := make(chan struct{})
	var closeReason int64 = -1
	var once sync.Once
	go tail(*in, stop, func(line string) {
		var msg message
		if json.Unmarshal([]byte(line), &msg) != nil || msg.Header.SessionID != sid {
			return
		}
		switch msg.Header.Type {
		case "answer":
			s, _ := msg.Msg["sdp"].(string)
			if err := pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeAnswer, SDP: s}); err != nil {
				fmt.Fprintf(os.Stderr, "pionviewer: answer refused: %v\n", err)
			}
			once.Do(func() { close(answered) })
		case "candidate":
			c, _ := msg.Msg["candidate"].(string)
			c = strings.TrimPrefix(c, "a=")
			if strings.HasPrefix(c, "candidate:") {
				<-answered
				pc.AddICECandidate(webrtc.ICECandidateInit{Candidate: c})
			}
		case "disconnect":
			if v, ok := msg.Msg["close_reason"].(float64); ok {
				atomic.StoreInt64(&closeReason, int64(v))
			}
		}
	})

	// Up to 15 s to connect (or to be refused), then -secs connected.
	// PCMU out: 160-byte frames every 20 ms, byte i = first + i.
	deadline := time.Now().Add(15 * time.Second)
	counting := false
	sent := 0
	for time.Now().Before(deadline) && atomic.LoadInt64(&closeReason) < 0 {
		if !counting && atomic.LoadInt32(&connected) == 1 {
			counting = true
			deadline = time.Now().Add(time.Duration(*secs) * time.Second)
		}
		if atomic.LoadInt32(&connected) == 1 {
			frame := make([]byte, 160)
			for i := range frame {
				frame[i] = byte(sent*7 + i)
			}
			if audio.WriteSample(media.Sample{Data: frame, Duration: 20 * time.Millisecond}) == nil {
				sent++
			}
		}
		time.Sleep(20 * time.Millisecond)
	}
	w.send(message{hdr("disconnect"), map[string]interface{}{"close_reason": 5, "close_reason_local": 0}})
	time.Sleep(300 * time.Millisecond)
	close(stop)
	pc.Close()
	h264mu.Lock()
	summary := map[string]interface{}{
		"connected": atomic.LoadInt32(&connected) == 1, "video_packets": atomic.LoadInt64(&videoPackets),
		"nal_bytes": atomic.LoadInt64(&nalBytes), "audio_packets": atomic.LoadInt64(&audioPackets),
		"audio_bad": atomic.LoadInt64(&audioBad), "audio_sent": sent, "close_reason": atomic.LoadInt64(&closeReason),
		"session": sid,
	}
	h264mu.Unlock()
	b, _ := json.Marshal(summary)
	fmt.Println(string(b))
}

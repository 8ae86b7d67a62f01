// pion reference peer for the RTP, RTCP, H.264 and SDP acceptance tests.
// Packet files hold records {kind 'P' (RTP) or 'C' (RTCP), u16 length,
// bytes}. Modes:
//   depack   -in PKTS -out H264: pion's H.264 depacketizer over our RTP
//            packets; writes the Annex-B stream, prints a JSON summary
//   samenals -a H264 -b H264: compares the NAL units of two streams
//   rtpgen   -out PKTS: RTP and compound RTCP packets built by pion; prints
//            one description line per packet (see describe*)
//   rtpdump  -in PKTS: pion's description of packets someone else built
//   offer    -offer-out F -answer-in F: a pion viewer (H264 102 + RTX 103,
//            Opus, PCMU) writes its offer, waits for the answer and applies
//            it with SetRemoteDescription; prints the negotiated codecs
// Networking is limited to the loopback interface; no mDNS.
package main

import (
	"bytes"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"strings"
	"time"

	"github.com/pion/ice/v2"
	"github.com/pion/rtcp"
	"github.com/pion/rtp"
	"github.com/pion/rtp/codecs"
	"github.com/pion/webrtc"
)

func fail(format string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, "piongo: "+format+"\n", a...)
	os.Exit(2)
}

type record struct {
	kind byte
	data []byte
}

func readRecords(path string) []record {
	raw, err := os.ReadFile(path)
	if err != nil {
		fail("read %s: %v", path, err)
	}
	var out []record
	for len(raw) > 0 {
		if len(raw) < 3 {
			fail("truncated record header")
		}
		n := int(binary.BigEndian.Uint16(raw[1:3]))
		if len(raw) < 3+n {
			fail("truncated record")
		}
		out = append(out, record{raw[0], raw[3 : 3+n]})
		raw = raw[3+n:]
	}
	return out
}

func writeRecords(path string, recs []record) {
	var buf bytes.Buffer
	for _, r := range recs {
		buf.WriteByte(r.kind)
		var l [2]byte
		binary.BigEndian.PutUint16(l[:], uint16(len(r.data)))
		buf.Write(l[:])
		buf.Write(r.data)
	}
	if err := os.WriteFile(path, buf.Bytes(), 0o644); err != nil {
		fail("write %s: %v", path, err)
	}
}

func b2i(b bool) int {
	if b {
		return 1
	}
	return 0
}

// One line per RTP packet; our decoder prints the same fields.
func describeRTP(raw []byte) string {
	var p rtp.Packet
	if err := p.Unmarshal(raw); err != nil {
		return "rtp error"
	}
	csrc := make([]string, 0, len(p.CSRC))
	for _, c := range p.CSRC {
		csrc = append(csrc, fmt.Sprint(c))
	}
	ext := "-"
	if p.Extension {
		// The extension words as they lie on the wire.
		cc := int(raw[0] & 0x0f)
		start := 12 + 4*cc
		words := int(binary.BigEndian.Uint16(raw[start+2 : start+4]))
		ext = fmt.Sprintf("%04x:%s", p.ExtensionProfile, hex.EncodeToString(raw[start+4:start+4+4*words]))
	}
	return fmt.Sprintf("rtp v=%d p=%d x=%d cc=%d m=%d pt=%d seq=%d ts=%d ssrc=%d csrc=%s ext=%s payload=%s",
		p.Version, b2i(p.Padding), b2i(p.Extension), len(p.CSRC), b2i(p.Marker), p.PayloadType,
		p.SequenceNumber, p.Timestamp, p.SSRC, strings.Join(csrc, ","), ext, hex.EncodeToString(p.Payload))
}

// One line per RTCP packet of a compound packet, plus the lost list of a
// Generic NACK.
func describeRTCP(raw []byte) []string {
	var lines []string
	for len(raw) >= 4 {
		var h rtcp.Header
		if err := h.Unmarshal(raw); err != nil {
			return append(lines, "rtcp error")
		}
		n := 4 * (int(h.Length) + 1)
		if n > len(raw) {
			return append(lines, "rtcp error")
		}
		lines = append(lines, fmt.Sprintf("rtcp pt=%d count=%d len=%d", h.Type, h.Count, n))
		if h.Type == rtcp.TypeTransportSpecificFeedback && h.Count == rtcp.FormatTLN {
			var nack rtcp.TransportLayerNack
			if err := nack.Unmarshal(raw[:n]); err != nil {
				lines = append(lines, "nack error")
			} else {
				seen := map[uint16]bool{}
				var lost []string
				for _, pair := range nack.Nacks {
					for _, s := range pair.PacketList() {
						if !seen[s] {
							seen[s] = true
							lost = append(lost, fmt.Sprint(s))
						}
					}
				}
				lines = append(lines, fmt.Sprintf("nack sender=%d media=%d lost=%s", nack.SenderSSRC,
					nack.MediaSSRC, strings.Join(lost, ",")))
			}
		}
		raw = raw[n:]
	}
	return lines
}

func describeAll(recs []record) {
	for _, r := range recs {
		if r.kind == 'P' {
			fmt.Println(describeRTP(r.data))
		} else {
			for _, l := range describeRTCP(r.data) {
				fmt.Println(l)
			}
		}
	}
}

func rtpgen(out string) {
	var recs []record
	payload := func(n int, seed byte) []byte {
		b := make([]byte, n)
		for i := range b {
			b[i] = seed + byte(i*7)
		}
		return b
	}
	type gen struct {
		marker  bool
		pt      uint8
		seq     uint16
		ts      uint32
		ssrc    uint32
		csrc    []uint32
		profile uint16
		ext     [][]byte // one-byte, two-byte or plain extension payloads
		pad     byte
		size    int
	}
	gens := []gen{
		{false, 96, 1, 0, 0x11223344, nil, 0, nil, 0, 100},
		{true, 102, 65535, 0xFFFFFFFF, 1, []uint32{10, 11}, 0xBEDE, [][]byte{{0xAA, 0xBB}}, 0, 3},
		{false, 0, 2, 160, 7, nil, 0x1000, [][]byte{{1, 2, 3}}, 0, 160},
		{true, 111, 3, 320, 7, []uint32{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0x0100,
			[][]byte{{9, 8, 7, 6, 5, 4, 3, 2}}, 4, 20},
		{false, 127, 4, 480, 0xFFFFFFFF, nil, 0, nil, 17, 1},
		{false, 8, 5, 640, 9, nil, 0, nil, 0, 0},
	}
	for i, g := range gens {
		p := rtp.Packet{Header: rtp.Header{Version: 2, Marker: g.marker, PayloadType: g.pt,
			SequenceNumber: g.seq, Timestamp: g.ts, SSRC: g.ssrc, CSRC: g.csrc},
			Payload: payload(g.size, byte(i)), PaddingSize: g.pad}
		for id, e := range g.ext {
			if err := p.SetExtension(uint8(id+1), e); err != nil {
				if err := p.Header.SetExtension(0, e); err != nil {
					fail("extension: %v", err)
				}
			}
			p.ExtensionProfile = g.profile
		}
		if g.profile != 0 && g.profile != 0xBEDE && g.profile != 0x1000 {
			p.Extension = true
			p.ExtensionProfile = g.profile
		}
		raw, err := p.Marshal()
		if err != nil {
			fail("marshal rtp %d: %v", i, err)
		}
		recs = append(recs, record{'P', raw})
	}
	compounds := [][]rtcp.Packet{
		{&rtcp.SenderReport{SSRC: 0x11223344, NTPTime: 0xE55A1A3B80000000, RTPTime: 4000, PacketCount: 10,
			OctetCount: 1600},
			&rtcp.SourceDescription{Chunks: []rtcp.SourceDescriptionChunk{{Source: 0x11223344,
				Items: []rtcp.SourceDescriptionItem{{Type: rtcp.SDESCNAME, Text: "viewer-cname"}}}}}},
		{&rtcp.ReceiverReport{SSRC: 5, Reports: []rtcp.ReceptionReport{{SSRC: 6, FractionLost: 3,
			TotalLost: 100, LastSequenceNumber: 70000, Jitter: 9, LastSenderReport: 1, Delay: 2}}},
			&rtcp.TransportLayerNack{SenderSSRC: 5, MediaSSRC: 6,
				Nacks: []rtcp.NackPair{{PacketID: 100, LostPackets: 0x0005}, {PacketID: 65535, LostPackets: 0x8001}}},
			&rtcp.PictureLossIndication{SenderSSRC: 5, MediaSSRC: 6},
			&rtcp.Goodbye{Sources: []uint32{5}, Reason: "bye"}},
		{&rtcp.FullIntraRequest{SenderSSRC: 1, MediaSSRC: 2, FIR: []rtcp.FIREntry{{SSRC: 2, SequenceNumber: 1}}}},
	}
	for i, c := range compounds {
		raw, err := rtcp.Marshal(c)
		if err != nil {
			fail("marshal rtcp %d: %v", i, err)
		}
		recs = append(recs, record{'C', raw})
	}
	writeRecords(out, recs)
	describeAll(recs)
}

func depack(in, out string) {
	recs := readRecords(in)
	var stream bytes.Buffer
	var h264 codecs.H264Packet
	packets, nals, aus, gaps, markerErrors := 0, 0, 0, 0, 0
	var lastSeq uint16
	var lastTS uint32
	lastMarker := true
	for i, r := range recs {
		if r.kind != 'P' {
			continue
		}
		var p rtp.Packet
		if err := p.Unmarshal(r.data); err != nil {
			fail("packet %d: %v", i, err)
		}
		if packets > 0 {
			if p.SequenceNumber != lastSeq+1 {
				gaps++
			}
			// A new time stamp must follow a marked packet and only then.
			if (p.Timestamp != lastTS) != lastMarker {
				markerErrors++
			}
		}
		packets++
		lastSeq, lastTS, lastMarker = p.SequenceNumber, p.Timestamp, p.Marker
		if p.Marker {
			aus++
		}
		nal, err := h264.Unmarshal(p.Payload)
		if err != nil {
			fail("depacketize packet %d: %v", i, err)
		}
		if len(nal) > 0 {
			nals += bytes.Count(nal, []byte{0, 0, 0, 1})
			stream.Write(nal)
		}
	}
	if !lastMarker {
		markerErrors++
	}
	if err := os.WriteFile(out, stream.Bytes(), 0o644); err != nil {
		fail("write %s: %v", out, err)
	}
	res, _ := json.Marshal(map[string]int{"packets": packets, "nal_starts": nals, "access_units": aus,
		"seq_gaps": gaps, "marker_errors": markerErrors})
	fmt.Println(string(res))
}

// NAL units of an Annex-B stream: the bytes between start codes, without
// the zero that opens a four-byte start code.
func splitNALs(b []byte) [][]byte {
	var out [][]byte
	start := -1
	for i := 0; i+2 < len(b); i++ {
		if b[i] == 0 && b[i+1] == 0 && b[i+2] == 1 {
			if start >= 0 {
				end := i
				for end > start && b[end-1] == 0 {
					end--
				}
				out = append(out, b[start:end])
			}
			start = i + 3
			i += 2
		}
	}
	if start >= 0 && start < len(b) {
		out = append(out, b[start:])
	}
	return out
}

func samenals(a, b string) {
	ra, err := os.ReadFile(a)
	if err != nil {
		fail("read %s: %v", a, err)
	}
	rb, err := os.ReadFile(b)
	if err != nil {
		fail("read %s: %v", b, err)
	}
	na, nb := splitNALs(ra), splitNALs(rb)
	diff := -1
	for i := 0; i < len(na) && i < len(nb); i++ {
		if !bytes.Equal(na[i], nb[i]) {
			diff = i
			break
		}
	}
	res, _ := json.Marshal(map[string]int{"a": len(na), "b": len(nb), "first_difference": diff})
	fmt.Println(string(res))
	if len(na) != len(nb) || diff >= 0 || len(na) == 0 {
		os.Exit(1)
	}
}

func offer(offerOut, answerIn string, timeout time.Duration) {
	m := &webrtc.MediaEngine{}
	fb := []webrtc.RTCPFeedback{{Type: "goog-remb"}, {Type: "ccm", Parameter: "fir"}, {Type: "nack"},
		{Type: "nack", Parameter: "pli"}}
	reg := func(c webrtc.RTPCodecParameters, kind webrtc.RTPCodecType) {
		if err := m.RegisterCodec(c, kind); err != nil {
			fail("register %s: %v", c.MimeType, err)
		}
	}
	reg(webrtc.RTPCodecParameters{RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeOpus,
		ClockRate: 48000, Channels: 2, SDPFmtpLine: "minptime=10;useinbandfec=1"}, PayloadType: 111},
		webrtc.RTPCodecTypeAudio)
	reg(webrtc.RTPCodecParameters{RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypePCMU,
		ClockRate: 8000}, PayloadType: 0}, webrtc.RTPCodecTypeAudio)
	reg(webrtc.RTPCodecParameters{RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeH264,
		ClockRate: 90000, SDPFmtpLine: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
		RTCPFeedback: fb}, PayloadType: 102}, webrtc.RTPCodecTypeVideo)
	reg(webrtc.RTPCodecParameters{RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: "video/rtx",
		ClockRate: 90000, SDPFmtpLine: "apt=102"}, PayloadType: 103}, webrtc.RTPCodecTypeVideo)

	s := webrtc.SettingEngine{}
	s.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	s.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	s.SetInterfaceFilter(func(name string) bool { return name == "lo" })
	s.SetIncludeLoopbackCandidate(true)
	api := webrtc.NewAPI(webrtc.WithMediaEngine(m), webrtc.WithSettingEngine(s))
	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		fail("peer connection: %v", err)
	}
	defer pc.Close()
	audio, err := pc.AddTransceiverFromKind(webrtc.RTPCodecTypeAudio,
		webrtc.RTPTransceiverInit{Direction: webrtc.RTPTransceiverDirectionSendrecv})
	if err != nil {
		fail("audio transceiver: %v", err)
	}
	video, err := pc.AddTransceiverFromKind(webrtc.RTPCodecTypeVideo,
		webrtc.RTPTransceiverInit{Direction: webrtc.RTPTransceiverDirectionRecvonly})
	if err != nil {
		fail("video transceiver: %v", err)
	}
	// The audio sender needs a track for a sendrecv section.
	track, err := webrtc.NewTrackLocalStaticSample(webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypePCMU,
		ClockRate: 8000}, "audio", "viewer")
	if err != nil {
		fail("track: %v", err)
	}
	if err = audio.Sender().ReplaceTrack(track); err != nil {
		fail("replace track: %v", err)
	}
	o, err := pc.CreateOffer(nil)
	if err != nil {
		fail("create offer: %v", err)
	}
	gathered := webrtc.GatheringCompletePromise(pc)
	if err = pc.SetLocalDescription(o); err != nil {
		fail("set local: %v", err)
	}
	select {
	case <-gathered:
	case <-time.After(timeout):
		fail("gathering timed out")
	}
	if err = os.WriteFile(offerOut+".tmp", []byte(pc.LocalDescription().SDP), 0o644); err != nil {
		fail("write offer: %v", err)
	}
	if err = os.Rename(offerOut+".tmp", offerOut); err != nil {
		fail("rename offer: %v", err)
	}
	deadline := time.Now().Add(timeout)
	var answer []byte
	for {
		if answer, err = os.ReadFile(answerIn); err == nil && len(answer) > 0 {
			break
		}
		if time.Now().After(deadline) {
			fail("no answer in %v", timeout)
		}
		time.Sleep(20 * time.Millisecond)
	}
	result := map[string]interface{}{}
	if err = pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeAnswer,
		SDP: string(answer)}); err != nil {
		result["set_remote"] = err.Error()
	} else {
		result["set_remote"] = "ok"
	}
	names := func(ps []webrtc.RTPCodecParameters) []string {
		var out []string
		for _, c := range ps {
			out = append(out, fmt.Sprintf("%s/%d/%d", c.MimeType, c.ClockRate, c.PayloadType))
		}
		return out
	}
	result["audio_codecs"] = names(audio.Sender().GetParameters().Codecs)
	result["video_codecs"] = names(video.Receiver().GetParameters().Codecs)
	result["signaling_state"] = pc.SignalingState().String()
	res, _ := json.Marshal(result)
	fmt.Println(string(res))
}

func main() {
	mode := flag.String("mode", "", "depack, samenals, rtpgen, rtpdump or offer")
	in := flag.String("in", "", "input file")
	out := flag.String("out", "", "output file")
	a := flag.String("a", "", "first stream")
	b := flag.String("b", "", "second stream")
	offerOut := flag.String("offer-out", "", "where the offer goes")
	answerIn := flag.String("answer-in", "", "where the answer comes from")
	timeout := flag.Int("timeout", 30, "seconds")
	flag.Parse()
	switch *mode {
	case "depack":
		depack(*in, *out)
	case "samenals":
		samenals(*a, *b)
	case "rtpgen":
		rtpgen(*out)
	case "rtpdump":
		describeAll(readRecords(*in))
	case "offer":
		offer(*offerOut, *answerIn, time.Duration(*timeout)*time.Second)
	default:
		fmt.Fprintln(os.Stderr, "piongo: unknown mode")
		flag.Usage()
		os.Exit(2)
	}
}

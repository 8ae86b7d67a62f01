// pion ICE agent as the remote peer of our agent in the namespace tests.
// It speaks the drivers' file pipe: its "ufrag", "pwd", "a=candidate:" and
// "end" lines go to -out, the peer's are read from -in. Once connected it
// sends a greeting every 20 ms and prints one JSON line like ice_peer's:
//   {"name":..,"state":"connected|failed|timeout","connect_ms":..,
//    "local":..,"remote":..,"rx":..,"rx_ms":..}
// -controlling dials (controlling role), otherwise it accepts. UDP over
// IPv4 only, no mDNS; optional STUN and TURN servers.
package main

import (
	"bufio"
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/pion/ice/v2"
)

type report struct {
	Name      string `json:"name"`
	State     string `json:"state"`
	ConnectMs int64  `json:"connect_ms"`
	Local     string `json:"local"`
	Remote    string `json:"remote"`
	Rx        string `json:"rx"`
	RxMs      int64  `json:"rx_ms"`
}

func main() {
	name := flag.String("name", "pion", "name in the report and greeting")
	controlling := flag.Bool("controlling", false, "dial (controlling) instead of accepting")
	stun := flag.String("stun", "", "stun:HOST:PORT server, optional")
	turn := flag.String("turn", "", "turn:HOST:PORT server, optional (with -user, -pass)")
	user := flag.String("user", "", "TURN username")
	pass := flag.String("pass", "", "TURN password")
	out := flag.String("out", "", "file for our lines")
	in := flag.String("in", "", "file of the peer's lines")
	limit := flag.Int("limit-ms", 20000, "give up after this long")
	hold := flag.Int("hold-ms", 1500, "stay this long after connecting")
	flag.Parse()

	start := time.Now()
	ms := func() int64 { return time.Since(start).Milliseconds() }
	outFile, err := os.OpenFile(*out, os.O_WRONLY|os.O_APPEND|os.O_CREATE, 0o644)
	if err != nil {
		fmt.Fprintln(os.Stderr, "pionice:", err)
		os.Exit(2)
	}
	var outMu sync.Mutex
	write := func(line string) {
		outMu.Lock()
		defer outMu.Unlock()
		fmt.Fprintln(outFile, line)
	}

	cfg := &ice.AgentConfig{
		NetworkTypes:     []ice.NetworkType{ice.NetworkTypeUDP4},
		MulticastDNSMode: ice.MulticastDNSModeDisabled,
	}
	for _, raw := range []string{*stun, *turn} {
		if raw == "" {
			continue
		}
		u, err := ice.ParseURL(raw)
		if err != nil {
			fmt.Fprintln(os.Stderr, "pionice:", err)
			os.Exit(2)
		}
		u.Username, u.Password = *user, *pass
		cfg.Urls = append(cfg.Urls, u)
	}
	if len(cfg.Urls) > 0 {
		cfg.CandidateTypes = []ice.CandidateType{ice.CandidateTypeHost, ice.CandidateTypeServerReflexive,
			ice.CandidateTypeRelay}
	}
	agent, err := ice.NewAgent(cfg)
	if err != nil {
		fmt.Fprintln(os.Stderr, "pionice:", err)
		os.Exit(2)
	}
	rep := report{Name: *name, State: "timeout"}
	var repMu sync.Mutex
	failed := make(chan struct{}, 1)
	_ = agent.OnConnectionStateChange(func(s ice.ConnectionState) {
		fmt.Fprintln(os.Stderr, "pionice: state", s.String())
		if s == ice.ConnectionStateFailed {
			select {
			case failed <- struct{}{}:
			default:
			}
		}
	})
	_ = agent.OnCandidate(func(c ice.Candidate) {
		if c == nil {
			write("end")
			return
		}
		write("a=candidate:" + c.Marshal())
	})
	ufrag, pwd, _ := agent.GetLocalUserCredentials()
	write("ufrag " + ufrag)
	write("pwd " + pwd)
	if err := agent.GatherCandidates(); err != nil {
		fmt.Fprintln(os.Stderr, "pionice:", err)
		os.Exit(2)
	}

	// The peer's lines: credentials first, candidates as they come.
	creds := make(chan [2]string, 1)
	go func() {
		var read int64
		var ru, rp string
		sent := false
		for ms() < int64(*limit) {
			f, err := os.Open(*in)
			if err == nil {
				_, _ = f.Seek(read, 0)
				r := bufio.NewReader(f)
				for {
					line, err := r.ReadString('\n')
					if err != nil {
						break
					}
					read += int64(len(line))
					line = strings.TrimRight(line, "\r\n")
					switch {
					case strings.HasPrefix(line, "ufrag "):
						ru = line[6:]
					case strings.HasPrefix(line, "pwd "):
						rp = line[4:]
					case strings.HasPrefix(line, "a=candidate:"):
						c, err := ice.UnmarshalCandidate(strings.TrimPrefix(line, "a="))
						if err == nil {
							_ = agent.AddRemoteCandidate(c)
						} else {
							fmt.Fprintln(os.Stderr, "pionice: bad line", line, err)
						}
					}
					if !sent && ru != "" && rp != "" {
						creds <- [2]string{ru, rp}
						sent = true
					}
				}
				f.Close()
			}
			time.Sleep(20 * time.Millisecond)
		}
	}()

	ctx, cancel := context.WithTimeout(context.Background(), time.Duration(*limit)*time.Millisecond)
	defer cancel()
	var conn *ice.Conn
	select {
	case c := <-creds:
		if *controlling {
			conn, err = agent.Dial(ctx, c[0], c[1])
		} else {
			conn, err = agent.Accept(ctx, c[0], c[1])
		}
	case <-ctx.Done():
		err = ctx.Err()
	}
	if err == nil && conn != nil {
		rep.State = "connected"
		rep.ConnectMs = ms()
		if p, perr := agent.GetSelectedCandidatePair(); perr == nil && p != nil {
			rep.Local = fmt.Sprintf("%s:%d", p.Local.Address(), p.Local.Port())
			rep.Remote = fmt.Sprintf("%s:%d", p.Remote.Address(), p.Remote.Port())
		}
		go func() {
			buf := make([]byte, 1500)
			for {
				n, err := conn.Read(buf)
				if err != nil {
					return
				}
				repMu.Lock()
				if rep.Rx == "" {
					rep.Rx = string(buf[:n])
					rep.RxMs = ms()
				}
				repMu.Unlock()
			}
		}()
		end := time.Now().Add(time.Duration(*hold) * time.Millisecond)
		for time.Now().Before(end) {
			_, _ = conn.Write([]byte("hello from " + *name))
			select {
			case <-failed:
				repMu.Lock()
				rep.State = "failed"
				repMu.Unlock()
				end = time.Now()
			case <-time.After(20 * time.Millisecond):
			}
		}
	}
	repMu.Lock()
	line, _ := json.Marshal(rep)
	repMu.Unlock()
	fmt.Println(string(line))
	_ = agent.Close()
}

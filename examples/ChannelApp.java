import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.zip.CRC32;

import com.velmora.framecaster.FrameChannel;

/**
 * The toolkit-free view of docs/view.md, whole: listens on CHANNEL with a FrameChannel,
 * prints the CRC-32 of each frame and each stop, and ends when its standard input does
 * (Ctrl-D). Built and run from the source tree's top:
 *
 * <pre>
 * [doc:build:begin]
 * javac -cp build/java/framecaster-channel.jar -d build/examples examples/ChannelApp.java
 * java -Dframecaster.channel.library=build/src/libFramecasterChannel.so \
 *      -cp build/java/framecaster-channel.jar:build/examples ChannelApp 7
 * [doc:build:end]
 * </pre>
 */
public final class ChannelApp {
    private ChannelApp() {
    }

    private static void consume(ByteBuffer frame) {
        CRC32 crc = new CRC32();
        crc.update(frame.duplicate());
        System.out.println("frame crc=" + crc.getValue());
    }

    /** Until standard input ends; closing the channel then cannot cut a producer's command short. */
    private static void awaitEndOfInput() throws IOException {
        while (System.in.read() >= 0) {
            // only the end matters
        }
    }

    public static void main(String[] args) throws IOException {
        int number = Integer.parseInt(args[0]);
        // [doc:channel:begin]
        try (FrameChannel channel = new FrameChannel(new FrameChannel.Listener() {
                ByteBuffer frame;
                public void start(int width, int height, int bytesPerPixel, ByteBuffer frame) { this.frame = frame; }
                public void render() { consume(frame); }   // read or copy it now
                public void stop() { frame = null; System.out.println("stop"); }
            })) {
            channel.init(number);   // listen on the channel until close
            System.out.println("listening on channel " + number);
            awaitEndOfInput();      // here: until standard input ends
        }
        // [doc:channel:end]
    }
}

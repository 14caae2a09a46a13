package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * How the record's address travels through the view's long. On a 32-bit JVM the address
 * widens with its sign, so that a high address is a negative long, and unInit reads only
 * the low 32 bits back; on a 64-bit JVM the whole address is kept.
 */
class AddressTest {
    private static final boolean JVM_32 = "32".equals(System.getProperty("sun.arch.data.model"));
    private static final int VIEWS = 16;
    private static final long LOW_HALF = 0xFFFF_FFFFL;
    private static final String NO_RECORD = "Can't get the Framecaster structure attached to this object";

    private static String hex(long value) {
        return String.format("0x%016x", value);
    }

    @Test
    void everyRecordIsFoundAgainThroughItsStoredLong() throws Exception {
        List<RecordingView> views = new ArrayList<>();
        List<Integer> channels = new ArrayList<>();
        for (int i = 0; i < VIEWS; i++) {
            RecordingView view = new RecordingView();
            int channel = TestSupport.channel();
            view.init(channel);
            views.add(view);
            channels.add(channel);
        }
        int topBit = 0;
        int highHalf = 0;
        for (int i = 0; i < VIEWS; i++) {
            long address = views.get(i).address();
            assertNotEquals(0L, address);
            if (JVM_32) {
                assertEquals((long) (int) address, address, "not widened with its sign: " + hex(address));
                topBit += address < 0 ? 1 : 0;
            } else {
                highHalf += (address >>> 32) != 0 ? 1 : 0;
            }
            // A view that holds nothing but the long releases the record.
            RecordingView stranger = new RecordingView();
            stranger.setCMemoryStructure(address);
            stranger.unInit();
            assertFalse(TestSupport.channelObjectsExist(channels.get(i)), "no record found at " + hex(address));
        }
        if (JVM_32) {
            System.out.println("top-bit addresses seen " + topBit + "/" + VIEWS);
            assertTrue(topBit > 0, "no record address of " + VIEWS + " had its top bit set");
        } else {
            System.out.println("addresses above 4 GiB seen " + highHalf + "/" + VIEWS);
            assertTrue(highHalf > 0, "no record address of " + VIEWS + " used the high half");
        }
    }

    @ParameterizedTest
    @ValueSource(longs = {0x1_0000_0000L, 0x8000_0000_0000_0000L, 0xFFFF_FFFF_0000_0000L})
    void aLongWithAZeroLowHalfNamesNoRecord(long stored) throws Exception {
        assumeTrue(JVM_32, "only a 32-bit JVM ignores the high half");
        RecordingView view = new RecordingView();
        int channel = TestSupport.channel();
        view.init(channel);
        long address = view.address();

        view.setCMemoryStructure(stored);
        FramecasterException e = assertThrows(FramecasterException.class, view::unInit);
        assertEquals(NO_RECORD, e.getMessage());
        assertEquals("framecaster==NULL (error_code=0)", e.getDetail());
        assertTrue(TestSupport.channelObjectsExist(channel), "the record was released all the same");

        view.setCMemoryStructure(address);
        view.unInit();
        assertFalse(TestSupport.channelObjectsExist(channel));
    }

    /** The high halves a Java caller might leave: zero-extended, or garbage. */
    @ParameterizedTest
    @ValueSource(longs = {0L, 0x1234_5678_0000_0000L, 0x7FFF_FFFF_0000_0000L, 0x8000_0000_0000_0000L})
    void theRecordIsFoundThroughTheLowHalfWhateverTheHighHalf(long highHalf) throws Exception {
        assumeTrue(JVM_32, "only a 32-bit JVM ignores the high half");
        RecordingView view = new RecordingView();
        int channel = TestSupport.channel();
        view.init(channel);
        long stored = highHalf | (view.address() & LOW_HALF);

        view.setCMemoryStructure(stored);
        view.unInit();
        assertFalse(TestSupport.channelObjectsExist(channel), "no record found at " + hex(stored));
    }
}
